/*
 * Turns the text that strace -f wrote into a list of calls and answers questions about them.
 * parse_trace hands each line to TraceReader, which joins calls that were split while another
 * process ran. sort_tracees then labels every call by the kind of its process and drops those of
 * programs that children went on to execute. Only after that can find_anchor set its mark, since
 * it needs the labels and an index into the shortened list. The remaining functions work on
 * finished records: they select calls, cut out arguments and name stack frames.
 */
#include "strace_record.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits the part after " = ": "3", "-1 ENOENT (No such file or directory)",
// "0x2 (flags O_RDWR)", "-1 EIO (Input/output error) (INJECTED)", "?".
void read_result(TracedCall& call, std::string_view result) {
    result = trim(result);
    call.result = std::string(result);
    call.injected = result.find("(INJECTED)") != std::string_view::npos;
    const std::string number(result.substr(0, result.find(' ')));
    // Base 0 lets strtoll read decimal and 0x numbers alike: "0x2 (flags O_RDWR)" gives 2. A "?"
    // has no number and gives 0.
    call.value = std::strtoll(number.c_str(), nullptr, 0);
    if (result.starts_with("-1 E")) {
        const auto stop = result.find(' ', 3);
        // In "-1 ENOENT (No such file or directory)" the next blank is at 9, so 9 - 3 = 6
        // characters from position 3 give "ENOENT".
        call.error =
            std::string(result.substr(3, stop == std::string_view::npos ? stop : stop - 3));
    }
}

// The pid at the start of a line of `strace -f -o FILE`, and the rest.
bool split_pid(std::string_view line, int& pid, std::string_view& rest) {
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0) {
        ++digits;
    }
    if (digits == 0 || digits == line.size() || line[digits] != ' ') {
        return false;
    }
    pid = static_cast<int>(std::strtol(std::string(line.substr(0, digits)).c_str(), nullptr, 10));
    // The trim also takes the extra blanks with which strace pads short pids.
    rest = trim(line.substr(digits));
    return true;
}

// Where the result begins: strace pads the text before " = " with blanks, so
// the separator is the last " = " that follows a closing parenthesis and
// blanks. Returns the position of that ')' (npos when there is none), and in
// `result` the start of the result text.
std::size_t result_separator(std::string_view text, std::size_t& result) {
    // For "3)   = 0" the separator is found at 4; stepping back over blanks gives close = 2, just
    // after the ')', so 1 is returned and the result starts at 7. Requiring equals > 0 keeps
    // equals - 1 from wrapping round.
    for (auto equals = text.rfind(" = "); equals != std::string_view::npos && equals > 0;
         equals = text.rfind(" = ", equals - 1)) {
        std::size_t close = equals;
        while (close > 0 && text[close - 1] == ' ') {
            --close;
        }
        if (close > 0 && text[close - 1] == ')') {
            result = equals + 3;
            return close - 1;
        }
    }
    return std::string_view::npos;
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// "name(args) = result", "name(args <unfinished ...>", "name(args <detached ...>".
bool read_call_start(std::string_view text, TracedCall& call, bool& finished) {
    std::size_t open = 0;
    while (open < text.size() && is_name_char(text[open])) {
        ++open;
    }
    // Notes on signals and exits, such as "--- SIGCHLD", start with no name and are turned away
    // here.
    if (open == 0 || open == text.size() || text[open] != '(') {
        return false;
    }
    call.name = std::string(text.substr(0, open));
    text.remove_prefix(open + 1);
    // These calls have no result yet, so only the arguments are kept and the error stays empty. A
    // detached call is never resumed; for an execve, sort_tracees takes the empty error as
    // success.
    for (std::string_view tail : {" <unfinished ...>", " <detached ...>"}) {
        if (text.ends_with(tail)) {
            call.args = std::string(text.substr(0, text.size() - tail.size()));
            finished = false;
            return true;
        }
    }
    std::size_t result = 0;
    const auto close = result_separator(text, result);
    if (close == std::string_view::npos) {
        return false;
    }
    call.args = std::string(text.substr(0, close));
    read_result(call, text.substr(result));
    finished = true;
    return true;
}

bool is_spawn(const std::string& name) {
    return name == "clone" || name == "clone3" || name == "fork" || name == "vfork";
}

// Reads strace's output line by line into a record.
class TraceReader {
public:
    // Stack lines carry no pid and belong to the call last started or resumed. Before the first
    // call last_call_ is npos, so they are dropped.
    void line(std::string_view text) {
        if (text.starts_with(" > ")) {
            if (last_call_ < record_.calls.size()) {
                record_.calls[last_call_].stack.emplace_back(text.substr(3));
            }
            return;
        }
        int pid = 0;
        std::string_view rest;
        if (!split_pid(text, pid, rest)) {
            return;
        }
        // The first process with a recorded call is the main one; until a call is in, each line
        // with a pid sets it anew.
        if (record_.calls.empty() && unfinished_.empty()) {
            record_.main_pid = pid;
        }
        if (rest.starts_with("<... ")) {
            resumed(pid, rest);
        } else {
            started(pid, rest);
        }
    }

    TraceRecord take() { return std::move(record_); }

private:
    // "<... name resumed>rest) = result"
    void resumed(int pid, std::string_view rest) {
        // The pid is enough of a key, as a thread can wait in only one call at a time.
        const auto it = unfinished_.find(pid);
        std::size_t result = 0;
        const auto close = result_separator(rest, result);
        if (it == unfinished_.end() || close == std::string_view::npos) {
            return;
        }
        TracedCall& call = record_.calls[it->second];
        constexpr std::string_view kMark = "resumed>";
        const auto mark = rest.find(kMark);
        if (mark != std::string_view::npos && mark + kMark.size() <= close) {
            // "read(3, <unfinished ...>" followed by "<... read resumed>"abc", 3) = 3" gives the
            // arguments 3,"abc", 3. The call keeps the place in the list where it started.
            call.args += rest.substr(mark + kMark.size(), close - mark - kMark.size());
        }
        read_result(call, rest.substr(result));
        last_call_ = it->second;
        unfinished_.erase(it);
    }

    void started(int pid, std::string_view rest) {
        TracedCall call;
        call.pid = pid;
        bool finished = false;
        if (!read_call_start(rest, call, finished)) {
            return;
        }
        // Counts from 1 for each pid and name: the third openat of one process gets 3, whatever
        // others have called in between. As this comes before sort_tracees drops calls, the
        // numbers do not shift.
        call.ordinal = ++counts_[pid][call.name];
        record_.calls.push_back(std::move(call));
        last_call_ = record_.calls.size() - 1;
        if (!finished) {
            unfinished_[pid] = last_call_;
        }
    }

    TraceRecord record_;
    std::map<int, std::size_t> unfinished_;             // pid -> its call awaiting "resumed"
    std::map<int, std::map<std::string, int>> counts_;  // pid -> name -> calls so far
    std::size_t last_call_ = std::string_view::npos;
};

// Who each pid is: the creating call's result names it, and its flags tell a
// thread from a process. Calls of a started process after its execve are
// dropped: they are the started program's.
void sort_tracees(TraceRecord& record) {
    // The first pass goes over all calls before any is labelled, so the labels do not depend on
    // whether a child's calls stand before or after the one that created it.
    std::map<int, TraceeKind> kinds{{record.main_pid, TraceeKind::main}};
    for (const TracedCall& call : record.calls) {
        if (is_spawn(call.name) && call.value > 0) {
            const bool thread = call.args.find("CLONE_THREAD") != std::string::npos;
            kinds[static_cast<int>(call.value)] = thread ? TraceeKind::thread : TraceeKind::child;
        }
    }
    std::vector<TracedCall> kept;
    std::set<int> replaced;
    for (TracedCall& call : record.calls) {
        const auto kind = kinds.find(call.pid);
        // A pid that no creating call named is taken for a child process.
        call.kind = kind == kinds.end() ? TraceeKind::child : kind->second;
        if (replaced.contains(call.pid)) {
            continue;
        }
        // The check above comes first, so the successful execve itself is kept and only later
        // calls are dropped. A failed one has an error set, and the child goes on being recorded.
        if (call.kind == TraceeKind::child && call.name == "execve" && call.error.empty()) {
            replaced.insert(call.pid);
        }
        kept.push_back(std::move(call));
    }
    record.calls = std::move(kept);
}

// Finds the main process's first fcntl(0, F_GETFD). Without one it returns the number of calls,
// which program_calls answers with an empty list.
std::size_t find_anchor(const TraceRecord& record) {
    for (std::size_t i = 0; i < record.calls.size(); ++i) {
        const TracedCall& call = record.calls[i];
        if (call.kind == TraceeKind::main && call.name == "fcntl" &&
            call.args.starts_with("0, F_GETFD")) {
            return i;
        }
    }
    return record.calls.size();
}

}  // namespace

std::optional<TraceRecord> parse_trace(std::string_view text) {
    TraceReader reader;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        reader.line(text.substr(0, newline));
        // A last line without a newline is read as well; the text is then used up and the loop
        // ends.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    TraceRecord record = reader.take();
    if (record.calls.empty()) {
        return std::nullopt;
    }
    sort_tracees(record);
    record.anchor = find_anchor(record);
    return record;
}

std::vector<std::size_t> program_calls(const TraceRecord& record) {
    std::vector<std::size_t> out;
    if (record.anchor >= record.calls.size()) {
        return out;
    }
    for (std::size_t i = 0; i < record.calls.size(); ++i) {
        // The anchor bounds the main process only. With the anchor at 40, its call 39 is in and 40
        // is out, while a thread's call at 55 is in.
        if (record.calls[i].kind != TraceeKind::main || i >= record.anchor) {
            out.push_back(i);
        }
    }
    return out;
}

// Counts only commas outside quotes and brackets: in AT_FDCWD, "/a,b", O_RDONLY argument 1 is
// "/a,b", quotes included. An index beyond the last argument gives "".
std::string call_argument(std::string_view args, std::size_t index) {
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    std::size_t current = 0;
    for (std::size_t i = 0; i <= args.size(); ++i) {
        // One step past the end a comma is made up, which closes the last argument.
        const char c = i < args.size() ? args[i] : ',';
        if (quoted) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            if (current == index) {
                return std::string(trim(args.substr(start, i - start)));
            }
            ++current;
            start = i + 1;
        }
    }
    return "";
}

// Gives a name that can be compared between runs: close(3), or openat(AT_FDCWD, "/etc/x"), where
// the first argument alone would say nothing about the file.
std::string call_signature(const TracedCall& call) {
    // Calls whose first argument is filled in, or an address.
    static const std::set<std::string> by_name = {"pipe",   "pipe2", "socketpair", "clone",
                                                  "clone3", "fork",  "vfork",      "mmap",
                                                  "munmap", "brk",   "mprotect"};
    if (by_name.contains(call.name)) {
        return call.name;
    }
    const std::string first = call_argument(call.args, 0);
    std::string out = call.name + "(" + first;
    if (first == "AT_FDCWD") {
        out += ", " + call_argument(call.args, 1);
    }
    return out + ")";
}

std::vector<std::string> own_frames(const TracedCall& call, std::string_view module_prefix) {
    std::vector<std::string> out;
    for (std::string_view frame : call.stack) {
        // "/path/module(function(args)+0x2f) [0x6569]"
        if (!frame.starts_with(module_prefix)) {
            continue;
        }
        const auto bracket = frame.rfind(" [");
        frame = frame.substr(0, bracket);
        const auto open = frame.find('(');
        if (open == std::string_view::npos || !frame.ends_with(')')) {
            continue;
        }
        // Drops the opening and the closing parenthesis; the next line cuts the offset, so
        // "(load(int)+0x2f)" becomes "load(int)".
        std::string_view function = frame.substr(open + 1, frame.size() - open - 2);
        function = function.substr(0, function.rfind("+0x"));
        std::string name(function);
        // Has to come before the cut at the first '(', which would otherwise end the name at the
        // parenthesis of "(anonymous namespace)".
        for (std::string_view noise : {"(anonymous namespace)::"}) {
            for (auto at = name.find(noise); at != std::string::npos; at = name.find(noise)) {
                name.erase(at, noise.size());
            }
        }
        name = name.substr(0, name.find('('));
        // main is kept as a frame of its own, while _start and frames without a function name are
        // left out.
        if (name.empty() || name == "main" || name == "_start") {
            if (name == "main") {
                out.push_back(name);
            }
            continue;
        }
        out.push_back(name);
    }
    return out;
}
