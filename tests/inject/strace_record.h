// The system calls of a run traced with `strace -f -b execve` (and -k for
// stack traces), read back from strace's output file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Who made a call: the program's own process, one of its threads, or a
/// process it started, before that process replaced itself with execve.
enum class TraceeKind { main, thread, child };

/// One system call, as strace printed it.
struct TracedCall {
    int pid = 0;
    TraceeKind kind = TraceeKind::main;
    std::string name;       ///< as strace names it: "openat", "clone3", "pwrite64"
    std::string args;       ///< the text between the parentheses
    std::string result;     ///< the text after " = ", "" when the call never returned
    long long value = 0;    ///< the numeric result, when it has one
    std::string error;      ///< "ENOENT" when it failed, else ""
    bool injected = false;  ///< strace marked it "(INJECTED)"
    int ordinal = 0;        ///< its number among the calls of `name` by the same tracee, from 1
    std::vector<std::string> stack;  ///< frames "module(function+offset)", innermost first (-k)
};

/// A whole traced run.
struct TraceRecord {
    std::vector<TracedCall> calls;  ///< every call of every tracee, in the order printed
    int main_pid = 0;
    /// Index in `calls` of the program's first call in main: its first
    /// fcntl(0, F_GETFD), made by guard_standard_streams() before anything
    /// else. Everything of the main process before it is the dynamic loader's
    /// and the C runtime's start-up. calls.size() when there is no such call.
    std::size_t anchor = 0;
};

/// Reads strace's output. Calls of a started process after its successful
/// execve, and lines that are no calls (signals, exits), are left out. nullopt
/// when the text holds no call at all.
std::optional<TraceRecord> parse_trace(std::string_view text);

/// The calls that the program itself made: those of the main process from the
/// anchor on, and every call of its threads and started processes; the
/// indexes into record.calls, in order. Empty when the record has no anchor.
std::vector<std::size_t> program_calls(const TraceRecord& record);

/// The argument at `index` (from 0) of a call's argument text, split at the
/// top-level commas (not inside quotes, brackets or braces); "" past the end.
std::string call_argument(std::string_view args, std::size_t index);

/// What tells one call from another of the same name across runs: the name
/// and its first argument (the descriptor, the path, the poll set), and the
/// path after AT_FDCWD. Arguments that the call fills in are left out, so that
/// a failed call has the signature of its good twin.
std::string call_signature(const TracedCall& call);

/// The frames of a call's stack that lie in `module_prefix` (e.g. the
/// installed tree's path), innermost first, each as "function" with C++
/// names demangled and offsets removed.
std::vector<std::string> own_frames(const TracedCall& call, std::string_view module_prefix);
