#include "fault_table.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>

namespace {

// When an error fits a call, beyond the call's name.
enum class Fit {
    always,
    on_disk,         // the descriptor may be a file: a disk's errors (EIO, ENOSPC)
    written,         // close of a file written to: deferred write errors
    file,            // the descriptor is a file or folder opened by path
    blocks,          // the descriptor may be a pipe, socket or terminal in blocking mode
    creates,         // openat with O_CREAT: a new directory entry
    waits,           // a timeout other than zero, or no WNOHANG / GRND_NONBLOCK / LOCK_NB
    duplicates,      // fcntl F_DUPFD: a new descriptor
    waits_for_lock,  // fcntl F_SETLKW
};

struct Rule {
    const char* syscall;
    const char* error;
    Fit fit;
};

// From the ERRORS sections of the man pages (section 2), restricted to the
// errors injected here. Notes:
// - signal(7): a signal interrupts only a call that waits. Reads and writes of
//   files on a local disk never wait in that sense, nor does anything on a
//   non-blocking descriptor, a poll with a zero timeout, or an open of a
//   regular file (only the open of a FIFO or device waits); EINTR is
//   injected where the call can wait.
// - brk gets none: the kernel's brk never returns an error number (it
//   returns the old break); a fault injected there would hand the C library
//   an address that no kernel gives.
// - close: Linux releases the descriptor whatever close returns, but an
//   injected fault skips the call and leaves it open. For a file that is
//   harmless; for a pipe or socket the other end would never see its end, a
//   state no kernel gives. So close's EINTR is injected on files only, and its
//   EIO and ENOSPC (deferred write errors) on files that were written.
// - dup2 and dup3 get no EINTR, which their man page gives from POSIX: Linux
//   closes the descriptor they replace without looking at the result and
//   never returns EINTR from them.
// - ENOSPC for calls that write data or create a directory entry.
// - EAGAIN only for process creation (fork, vfork, clone, clone3).
constexpr Rule kRules[] = {
    {"read", "EIO", Fit::on_disk},
    {"read", "EINTR", Fit::blocks},
    {"readv", "EIO", Fit::on_disk},
    {"readv", "EINTR", Fit::blocks},
    {"pread64", "EIO", Fit::on_disk},
    {"preadv", "EIO", Fit::on_disk},
    {"write", "EIO", Fit::on_disk},
    {"write", "ENOSPC", Fit::on_disk},
    {"write", "EINTR", Fit::blocks},
    {"writev", "EIO", Fit::on_disk},
    {"writev", "ENOSPC", Fit::on_disk},
    {"writev", "EINTR", Fit::blocks},
    {"pwrite64", "EIO", Fit::on_disk},
    {"pwrite64", "ENOSPC", Fit::on_disk},
    {"pwritev", "EIO", Fit::on_disk},
    {"pwritev", "ENOSPC", Fit::on_disk},
    {"fsync", "EIO", Fit::always},
    {"fsync", "ENOSPC", Fit::always},
    {"fsync", "EINTR", Fit::always},
    {"fdatasync", "EIO", Fit::always},
    {"fdatasync", "ENOSPC", Fit::always},
    {"fdatasync", "EINTR", Fit::always},
    {"sync_file_range", "EIO", Fit::always},
    {"sync_file_range", "ENOSPC", Fit::always},
    {"sync_file_range", "ENOMEM", Fit::always},
    {"ftruncate", "EIO", Fit::always},
    {"ftruncate", "EINTR", Fit::always},
    {"fallocate", "EIO", Fit::always},
    {"fallocate", "ENOSPC", Fit::always},
    {"fallocate", "EINTR", Fit::always},
    {"close", "EIO", Fit::written},
    {"close", "ENOSPC", Fit::written},
    {"close", "EINTR", Fit::file},
    {"open", "EMFILE", Fit::always},
    {"open", "ENOMEM", Fit::always},
    {"open", "ENOSPC", Fit::creates},
    {"openat", "EMFILE", Fit::always},
    {"openat", "ENOMEM", Fit::always},
    {"openat", "ENOSPC", Fit::creates},
    {"creat", "EMFILE", Fit::always},
    {"creat", "ENOMEM", Fit::always},
    {"creat", "ENOSPC", Fit::always},
    {"stat", "ENOMEM", Fit::always},
    {"fstat", "ENOMEM", Fit::always},
    {"lstat", "ENOMEM", Fit::always},
    {"newfstatat", "ENOMEM", Fit::always},
    {"statx", "ENOMEM", Fit::always},
    {"statfs", "EIO", Fit::always},
    {"statfs", "ENOMEM", Fit::always},
    {"statfs", "EINTR", Fit::always},
    {"fstatfs", "EIO", Fit::always},
    {"fstatfs", "ENOMEM", Fit::always},
    {"fstatfs", "EINTR", Fit::always},
    {"access", "EIO", Fit::always},
    {"access", "ENOMEM", Fit::always},
    {"faccessat", "EIO", Fit::always},
    {"faccessat", "ENOMEM", Fit::always},
    {"faccessat2", "EIO", Fit::always},
    {"faccessat2", "ENOMEM", Fit::always},
    {"readlink", "EIO", Fit::always},
    {"readlink", "ENOMEM", Fit::always},
    {"readlinkat", "EIO", Fit::always},
    {"readlinkat", "ENOMEM", Fit::always},
    {"chmod", "EIO", Fit::always},
    {"chmod", "ENOMEM", Fit::always},
    {"fchmod", "EIO", Fit::always},
    {"fchmod", "ENOMEM", Fit::always},
    {"fchmodat", "EIO", Fit::always},
    {"fchmodat", "ENOMEM", Fit::always},
    {"chown", "EIO", Fit::always},
    {"chown", "ENOMEM", Fit::always},
    {"fchown", "EIO", Fit::always},
    {"fchown", "ENOMEM", Fit::always},
    {"fchownat", "EIO", Fit::always},
    {"fchownat", "ENOMEM", Fit::always},
    {"lchown", "EIO", Fit::always},
    {"lchown", "ENOMEM", Fit::always},
    {"rename", "ENOMEM", Fit::always},
    {"rename", "ENOSPC", Fit::always},
    {"renameat", "ENOMEM", Fit::always},
    {"renameat", "ENOSPC", Fit::always},
    {"renameat2", "ENOMEM", Fit::always},
    {"renameat2", "ENOSPC", Fit::always},
    {"unlink", "EIO", Fit::always},
    {"unlink", "ENOMEM", Fit::always},
    {"unlinkat", "EIO", Fit::always},
    {"unlinkat", "ENOMEM", Fit::always},
    {"mkdir", "ENOMEM", Fit::always},
    {"mkdir", "ENOSPC", Fit::always},
    {"mkdirat", "ENOMEM", Fit::always},
    {"mkdirat", "ENOSPC", Fit::always},
    {"link", "EIO", Fit::always},
    {"link", "ENOMEM", Fit::always},
    {"link", "ENOSPC", Fit::always},
    {"linkat", "EIO", Fit::always},
    {"linkat", "ENOMEM", Fit::always},
    {"linkat", "ENOSPC", Fit::always},
    {"symlink", "EIO", Fit::always},
    {"symlink", "ENOMEM", Fit::always},
    {"symlink", "ENOSPC", Fit::always},
    {"symlinkat", "EIO", Fit::always},
    {"symlinkat", "ENOMEM", Fit::always},
    {"symlinkat", "ENOSPC", Fit::always},
    {"pipe", "EMFILE", Fit::always},
    {"pipe2", "EMFILE", Fit::always},
    {"socketpair", "EMFILE", Fit::always},
    {"socket", "EMFILE", Fit::always},
    {"socket", "ENOMEM", Fit::always},
    {"eventfd2", "EMFILE", Fit::always},
    {"eventfd2", "ENOMEM", Fit::always},
    {"epoll_create1", "EMFILE", Fit::always},
    {"epoll_create1", "ENOMEM", Fit::always},
    {"signalfd4", "EMFILE", Fit::always},
    {"signalfd4", "ENOMEM", Fit::always},
    {"timerfd_create", "EMFILE", Fit::always},
    {"timerfd_create", "ENOMEM", Fit::always},
    {"memfd_create", "EMFILE", Fit::always},
    {"memfd_create", "ENOMEM", Fit::always},
    {"pidfd_open", "EMFILE", Fit::always},
    {"pidfd_open", "ENOMEM", Fit::always},
    {"dup", "EMFILE", Fit::always},
    {"fcntl", "EMFILE", Fit::duplicates},
    {"fcntl", "EINTR", Fit::waits_for_lock},
    {"flock", "EINTR", Fit::waits},
    {"accept", "EMFILE", Fit::always},
    {"accept", "ENOMEM", Fit::always},
    {"accept", "EINTR", Fit::blocks},
    {"accept4", "EMFILE", Fit::always},
    {"accept4", "ENOMEM", Fit::always},
    {"accept4", "EINTR", Fit::blocks},
    {"connect", "EINTR", Fit::blocks},
    {"sendto", "ENOMEM", Fit::always},
    {"sendto", "EINTR", Fit::blocks},
    {"sendmsg", "ENOMEM", Fit::always},
    {"sendmsg", "EINTR", Fit::blocks},
    {"recvfrom", "ENOMEM", Fit::always},
    {"recvfrom", "EINTR", Fit::blocks},
    {"recvmsg", "ENOMEM", Fit::always},
    {"recvmsg", "EINTR", Fit::blocks},
    {"poll", "ENOMEM", Fit::always},
    {"poll", "EINTR", Fit::waits},
    {"ppoll", "ENOMEM", Fit::always},
    {"ppoll", "EINTR", Fit::waits},
    {"select", "ENOMEM", Fit::always},
    {"select", "EINTR", Fit::waits},
    {"pselect6", "ENOMEM", Fit::always},
    {"pselect6", "EINTR", Fit::waits},
    {"epoll_wait", "EINTR", Fit::waits},
    {"epoll_pwait", "EINTR", Fit::waits},
    {"wait4", "EINTR", Fit::waits},
    {"waitid", "EINTR", Fit::waits},
    {"nanosleep", "EINTR", Fit::always},
    {"clock_nanosleep", "EINTR", Fit::always},
    {"futex", "EINTR", Fit::waits},
    {"getrandom", "EINTR", Fit::waits},
    {"clone", "EAGAIN", Fit::always},
    {"clone", "ENOMEM", Fit::always},
    {"clone3", "EAGAIN", Fit::always},
    {"clone3", "ENOMEM", Fit::always},
    {"fork", "EAGAIN", Fit::always},
    {"fork", "ENOMEM", Fit::always},
    {"vfork", "EAGAIN", Fit::always},
    {"vfork", "ENOMEM", Fit::always},
    {"execve", "EIO", Fit::always},
    {"execve", "EMFILE", Fit::always},
    {"execve", "ENOMEM", Fit::always},
    {"mmap", "ENOMEM", Fit::always},
    {"mprotect", "ENOMEM", Fit::always},
    {"munmap", "ENOMEM", Fit::always},
    {"mremap", "ENOMEM", Fit::always},
};

bool contains(const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
}

// Whether a call "waits" in the sense of Fit::waits, from its arguments.
bool call_waits(const TracedCall& call) {
    const std::string& name = call.name;
    if (name == "poll") {
        return call_argument(call.args, 2) != "0";
    }
    if (name == "ppoll" || name == "pselect6" || name == "select") {
        const std::string timeout = call_argument(call.args, name == "ppoll" ? 2 : 4);
        return timeout != "{tv_sec=0, tv_nsec=0}" && timeout != "{tv_sec=0, tv_usec=0}";
    }
    if (name == "epoll_wait" || name == "epoll_pwait") {
        return call_argument(call.args, 3) != "0";
    }
    if (name == "wait4") {
        return !contains(call_argument(call.args, 2), "WNOHANG");
    }
    if (name == "waitid") {
        return !contains(call_argument(call.args, 3), "WNOHANG");
    }
    if (name == "futex") {
        const std::string op = call_argument(call.args, 1);
        return contains(op, "FUTEX_WAIT") || contains(op, "FUTEX_LOCK_PI");
    }
    if (name == "getrandom") {
        return !contains(call_argument(call.args, 2), "GRND_NONBLOCK");
    }
    if (name == "flock") {
        return !contains(call_argument(call.args, 1), "LOCK_NB");
    }
    return true;
}

bool fits(Fit fit, const TracedCall& call, FdKind fd) {
    switch (fit) {
        case Fit::always:
            return true;
        case Fit::on_disk:
            return fd == FdKind::standard || fd == FdKind::file || fd == FdKind::written_file ||
                   fd == FdKind::unknown;
        case Fit::written:
            return fd == FdKind::written_file;
        case Fit::file:
            return fd == FdKind::file || fd == FdKind::written_file;
        case Fit::blocks:
            return fd == FdKind::standard || fd == FdKind::slow;
        case Fit::creates:
            return contains(call_argument(call.args, call.name == "open" ? 1 : 2), "O_CREAT");
        case Fit::waits:
            return call_waits(call);
        case Fit::duplicates:
            return call_argument(call.args, 1).starts_with("F_DUPFD");
        case Fit::waits_for_lock:
            return contains(call_argument(call.args, 1), "SETLKW");
    }
    return false;
}

int number_at(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

int first_number(const std::string& text) {
    return number_at(text.c_str());
}

// "[4, 5]" -> {4, 5}
std::vector<int> fd_pair(const std::string& text) {
    const auto open = text.find('[');
    const auto comma = text.find(',', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || comma == std::string::npos) {
        return {};
    }
    return {number_at(text.c_str() + open + 1), number_at(text.c_str() + comma + 1)};
}

// The descriptors of one process as the run opens, changes and closes them.
using FdTable = std::map<int, FdKind>;

FdTable standard_fds() {
    return {{0, FdKind::standard}, {1, FdKind::standard}, {2, FdKind::standard}};
}

// The calls whose first argument is the descriptor they work on.
bool takes_fd(const std::string& name) {
    static const std::set<std::string> names = {
        "read",      "readv",     "pread64",         "preadv",  "write",  "writev",  "pwrite64",
        "pwritev",   "fsync",     "fdatasync",       "close",   "fchmod", "fchown",  "fstatfs",
        "ftruncate", "fallocate", "sync_file_range", "connect", "sendto", "sendmsg", "recvfrom",
        "recvmsg",   "accept",    "accept4",         "flock",   "fcntl",  "dup",     "dup2",
        "dup3"};
    return names.contains(name);
}

// The calls that return one new descriptor that can wait (a socket and the like).
bool opens_slow_fd(const std::string& name) {
    static const std::set<std::string> names = {"socket",        "accept",    "accept4",
                                                "eventfd2",      "signalfd4", "timerfd_create",
                                                "epoll_create1", "pidfd_open"};
    return names.contains(name);
}

bool duplicates_fd(const TracedCall& call) {
    return call.name == "dup" || call.name == "dup2" || call.name == "dup3" ||
           (call.name == "fcntl" && call_argument(call.args, 1).starts_with("F_DUPFD"));
}

FdKind waiting_kind(const std::string& flags) {
    return contains(flags, "NONBLOCK") ? FdKind::nonblocking : FdKind::slow;
}

// fcntl(fd, F_SETFL, flags): a pipe or socket turned (non-)blocking.
void set_status_flags(FdTable& fds, const TracedCall& call) {
    const auto it = fds.find(first_number(call.args));
    if (it != fds.end() && (it->second == FdKind::slow || it->second == FdKind::nonblocking)) {
        it->second = waiting_kind(call_argument(call.args, 2));
    }
}

// What a successful call does to the descriptor table.
void track(FdTable& fds, const TracedCall& call) {
    if (call.value < 0 || !call.error.empty()) {
        return;
    }
    const std::string& name = call.name;
    const int result = static_cast<int>(call.value);
    if (name == "openat" || name == "open" || name == "creat") {
        const std::string flags = call_argument(call.args, name == "openat" ? 2 : 1);
        const bool writes =
            name == "creat" || contains(flags, "O_WRONLY") || contains(flags, "O_RDWR");
        fds[result] = writes ? FdKind::written_file : FdKind::file;
    } else if (opens_slow_fd(name)) {
        fds[result] = waiting_kind(call.args);
    } else if (name == "pipe" || name == "pipe2" || name == "socketpair") {
        for (int fd : fd_pair(call.args)) {
            fds[fd] = waiting_kind(call.args);
        }
    } else if (name == "close") {
        fds.erase(first_number(call.args));
    } else if (duplicates_fd(call)) {
        const auto old = fds.find(first_number(call.args));
        fds[result] = old == fds.end() ? FdKind::unknown : old->second;
    } else if (name == "fcntl" && call_argument(call.args, 1) == "F_SETFL") {
        set_status_flags(fds, call);
    }
}

FdKind fd_kind_of(const FdTable& fds, const TracedCall& call) {
    if (!takes_fd(call.name)) {
        return FdKind::unknown;
    }
    const auto it = fds.find(first_number(call.args));
    return it == fds.end() ? FdKind::unknown : it->second;
}

// The injections of one call: each fitting error once, and for good too.
void add_injections(std::vector<Injection>& out, const TracedCall& call, std::size_t index,
                    FdKind kind, bool persistent) {
    for (const std::string& error : fitting_errors(call, kind)) {
        out.push_back({call.name, call.ordinal, error, false, index});
        if (persistent && error != "EINTR") {
            out.push_back({call.name, call.ordinal, error, true, index});
        }
    }
}

}  // namespace

std::vector<std::string> fitting_errors(const TracedCall& call, FdKind fd_kind) {
    std::vector<std::string> out;
    for (const Rule& rule : kRules) {
        if (call.name == rule.syscall && fits(rule.fit, call, fd_kind)) {
            out.emplace_back(rule.error);
        }
    }
    return out;
}

std::vector<Injection> plan_injections(const TraceRecord& record, bool persistent) {
    // Descriptor tables: the main process's (shared by its threads) and one
    // for each started process, a copy of the main one when it first shows.
    std::map<int, FdTable> tables;
    tables[record.main_pid] = standard_fds();
    const std::vector<std::size_t> own = program_calls(record);
    const std::set<std::size_t> own_set(own.begin(), own.end());

    std::vector<Injection> out;
    for (std::size_t i = 0; i < record.calls.size(); ++i) {
        const TracedCall& call = record.calls[i];
        const int table_pid = call.kind == TraceeKind::child ? call.pid : record.main_pid;
        if (!tables.contains(table_pid)) {
            tables[table_pid] = tables[record.main_pid];
        }
        FdTable& fds = tables[table_pid];
        if (own_set.contains(i)) {
            add_injections(out, call, i, fd_kind_of(fds, call), persistent);
        }
        track(fds, call);
    }
    return out;
}

std::string inject_option(const Injection& injection) {
    return "inject=" + injection.syscall + ":error=" + injection.error +
           ":when=" + std::to_string(injection.ordinal) + (injection.persistent ? "+" : "");
}

std::string injection_text(const Injection& injection) {
    return injection.syscall + ":" + std::to_string(injection.ordinal) +
           (injection.persistent ? "+" : "") + ":" + injection.error;
}

bool parse_injection(std::string_view text, Injection& injection) {
    const auto first = text.find(':');
    const auto second = text.find(':', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos || first == 0) {
        return false;
    }
    std::string number(text.substr(first + 1, second - first - 1));
    injection.persistent = !number.empty() && number.back() == '+';
    if (injection.persistent) {
        number.pop_back();
    }
    char* end = nullptr;
    const long ordinal = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || ordinal < 1 || ordinal > 65535) {
        return false;
    }
    injection.syscall = std::string(text.substr(0, first));
    injection.ordinal = static_cast<int>(ordinal);
    injection.error = std::string(text.substr(second + 1));
    return std::any_of(std::begin(kRules), std::end(kRules),
                       [&injection](const Rule& rule) { return injection.error == rule.error; });
}
