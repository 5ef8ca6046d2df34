// Which errors each system call can really return, and the plan of
// injections drawn from a traced good run: one run for every call that the
// program made and every error that fits it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "strace_record.h"

/// One injected failure: strace's `-e inject=SYSCALL:error=ERROR:when=ORDINAL`
/// (or `when=ORDINAL+` when persistent, a fault that stays: a full disk, a
/// broken card, an exhausted table). strace counts the calls of each name per
/// tracee (per process or thread, from its start), so ORDINAL is the call's
/// number among its own tracee's calls; another tracee that reaches as many
/// calls of that name gets the fault too, which the run's own trace shows.
struct Injection {
    std::string syscall;
    int ordinal = 0;             ///< the call's number among its tracee's calls of `syscall`
    std::string error;           ///< "EIO", "ENOSPC", "EINTR", "EMFILE", "ENOMEM", "EAGAIN"
    bool persistent = false;     ///< every call from `ordinal` on fails
    std::size_t call_index = 0;  ///< the call in the good run's record
};

/// The errors that the man pages give for this call, among those injected:
/// EIO, ENOSPC for calls that write or create, EINTR for calls that can block
/// (a signal can only interrupt a call that waits), EMFILE and ENOMEM where the
/// call allocates a descriptor or memory, EAGAIN for process creation.
/// `fd_kind` describes the call's descriptor argument, as plan_injections
/// tracks it through the run.
enum class FdKind {
    unknown,
    standard,      ///< 0-2 as the caller gave them: a terminal, a pipe or a file
    file,          ///< a file or folder opened by path
    written_file,  ///< a file opened for writing
    slow,          ///< a pipe or a socket, in blocking mode
    nonblocking,   ///< a pipe or a socket in non-blocking mode: it never waits
};
std::vector<std::string> fitting_errors(const TracedCall& call, FdKind fd_kind);

/// Every injection for the program's calls in `record` (program_calls): one
/// per call and fitting error, in the order of the calls; with `persistent`,
/// also the persistent form of every error but EINTR.
std::vector<Injection> plan_injections(const TraceRecord& record, bool persistent);

/// strace's option for the injection: "inject=write:error=EIO:when=4".
std::string inject_option(const Injection& injection);

/// Parses "SYSCALL:ORDINAL:ERROR" or "SYSCALL:ORDINAL+:ERROR" (the form that
/// the harness prints in its replay commands); false when malformed.
bool parse_injection(std::string_view text, Injection& injection);

/// "SYSCALL:ORDINAL:ERROR" or "SYSCALL:ORDINAL+:ERROR".
std::string injection_text(const Injection& injection);
