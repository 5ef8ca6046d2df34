#include "boot_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "fd_io.h"
#include "handles.h"

namespace {

using Clock = std::chrono::steady_clock;

// The started printer. Unless it was reaped in time, its whole process group
// is killed and the printer reaped when this goes out of scope, so that no
// path leaves it running or unreaped.
class ToolProcess {
public:
    explicit ToolProcess(pid_t pid) : pid_(pid) {}
    ~ToolProcess() {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Waits for the printer to exit until `deadline`; true when it did.
    bool wait_until(Clock::time_point deadline) {
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                reaped_ = true;
                status_ = done == pid_ ? status : -1;
                return true;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return false;
            }
            const auto pause =
                std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5));
            std::this_thread::sleep_for(pause);
        }
    }

    // True when the reaped printer exited with 127, the status of a child
    // that could not execute the program (where the spawner does not learn
    // of it: a C library that forks, or an emulator that runs vfork as a fork).
    [[nodiscard]] bool exited_as_not_executed() const {
        return status_ >= 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 127;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = -1;
};

// The printer's process group while it runs, for the handler below; 0 when
// there is none.
volatile sig_atomic_t g_tool_group = 0;

// The signals that stop a run from the outside (systemd, Ctrl-C, a hang-up).
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// A stop signal while the printer runs: its whole group is killed and the
// printer reaped first, then the signal ends the program as it would have
// (the disposition was reset on entry, and the signal, blocked while this
// runs, is delivered on return). Only async-signal-safe calls.
extern "C" void stop_tool_then_die(int signal) {
    const int saved = errno;
    const pid_t group = g_tool_group;
    if (group > 0) {
        ::kill(-group, SIGKILL);
        int status = 0;
        while (::waitpid(group, &status, 0) < 0 && errno == EINTR) {
        }
    }
    (void)::raise(signal);
    errno = saved;
}

// While it lives, a stop signal first kills the printer's group (set with
// watch()). Signals the program was started with ignored stay ignored.
class StopSignalGuard {
public:
    StopSignalGuard() {
        struct sigaction action {};
        action.sa_handler = stop_tool_then_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            installed_[i] = ::sigaction(kStopSignals[i], nullptr, &old_[i]) == 0 &&
                            old_[i].sa_handler != SIG_IGN &&
                            ::sigaction(kStopSignals[i], &action, nullptr) == 0;
        }
    }
    ~StopSignalGuard() {
        const Blocked blocked;
        g_tool_group = 0;
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            if (installed_[i]) {
                ::sigaction(kStopSignals[i], &old_[i], nullptr);
            }
        }
    }
    StopSignalGuard(const StopSignalGuard&) = delete;
    StopSignalGuard& operator=(const StopSignalGuard&) = delete;

    /// The stop signals, blocked while it lives: so that the printer's group is
    /// known to the handler before one of them can arrive.
    class Blocked {
    public:
        Blocked() {
            sigset_t set;
            sigemptyset(&set);
            for (const int signal : kStopSignals) {
                sigaddset(&set, signal);
            }
            ::sigprocmask(SIG_BLOCK, &set, &old_);
        }
        ~Blocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;

    private:
        sigset_t old_{};
    };

    /// The printer `pid`, leader of its own group, is the one to stop.
    static void watch(pid_t pid) { g_tool_group = pid; }

private:
    struct sigaction old_[std::size(kStopSignals)]{};
    bool installed_[std::size(kStopSignals)] = {};
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Only so much of the output is kept; the rest is read and dropped so that the
// printer is never stopped by a full pipe. The boot environment is a few KiB.
constexpr size_t kMaxOutput = 1 << 20;

// Whether `path` names something: 0 when it does, else the errno of the
// look (ENOENT or ENOTDIR when it does not).
int look_at(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// posix_spawn is made again when it was interrupted (while there is time) and,
// a few times with a short pause, when the system was out of processes for a
// moment (EAGAIN: a process limit, a boot that starts many at once).
constexpr int kSpawnAttempts = 5;
constexpr auto kFirstSpawnPause = std::chrono::milliseconds(20);

int spawn_retrying(pid_t& pid, const char* path, const posix_spawn_file_actions_t& actions,
                   const posix_spawnattr_t& attributes, char* const argv[],
                   Clock::time_point deadline) {
    auto pause = kFirstSpawnPause;
    for (int attempt = 1;; ++attempt) {
        const int error = posix_spawn(&pid, path, &actions, &attributes, argv, environ);
        const bool again = error == EINTR || (error == EAGAIN && attempt < kSpawnAttempts);
        if (!again || Clock::now() + pause >= deadline) {
            return error;
        }
        if (error == EAGAIN) {
            std::this_thread::sleep_for(pause);
            pause *= 2;
        }
    }
}

// Why the opened printer must not be run; `address` when it may be.
BootEnvResult safety_of(const struct stat& st) {
    BootEnvResult result;
    result.outcome = BootEnvOutcome::address;
    if (S_ISLNK(st.st_mode)) {
        result.outcome = BootEnvOutcome::symlink;
    } else if (!S_ISREG(st.st_mode)) {
        result.outcome = BootEnvOutcome::not_regular;
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        result.outcome = BootEnvOutcome::foreign_owner;
        result.owner = static_cast<unsigned>(st.st_uid);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        result.outcome = BootEnvOutcome::writable;
    } else if (st.st_nlink > 1) {
        // A second name may be a link that another user made to a root-owned
        // program in the world-writable folder where the printer lies.
        result.outcome = BootEnvOutcome::hard_links;
        result.links = static_cast<std::uintmax_t>(st.st_nlink);
    }
    return result;
}

BootEnvResult result_of(BootEnvOutcome outcome, int error = 0) {
    BootEnvResult result;
    result.outcome = outcome;
    result.error = error;
    return result;
}

// How reading the printer's output ended.
enum class ReadEnd { end_of_file, deadline, error };

// Reads what `fd` yields until end of file or `deadline`; errno is set on
// error. Only kMaxOutput bytes are kept; the rest is read and dropped.
ReadEnd read_until(int fd, Clock::time_point deadline, std::string& output) {
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return ReadEnd::deadline;
        }
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ready == 0 ? ReadEnd::deadline : ReadEnd::error;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return n == 0 ? ReadEnd::end_of_file : ReadEnd::error;
        }
        if (output.size() < kMaxOutput) {
            output.append(chunk, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
        }
    }
}

// Opens the printer at `tool` and checks that it may be run; `address` when
// it may, with `file` holding it.
BootEnvResult open_checked_printer(const std::string& tool, UniqueFd& file) {
    // O_PATH: a device node or a FIFO is looked at without being opened.
    // Not O_CLOEXEC: the started program, or the interpreter of a script,
    // reaches the checked file through this descriptor.
    file.reset(::open(tool.c_str(), O_PATH | O_NOFOLLOW));
    if (file.get() < 0) {
        return errno == ELOOP ? result_of(BootEnvOutcome::symlink)
                              : result_of(BootEnvOutcome::cannot_open, errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return result_of(BootEnvOutcome::cannot_open, errno);
    }
    return safety_of(st);
}

// Starts the checked printer `file` in a process group of its own, its
// standard output on a pipe whose read end `output` receives; `address` when
// it was started, with `pid` set.
BootEnvResult start_printer(const std::string& tool, const UniqueFd& file,
                            Clock::time_point deadline, pid_t& pid, UniqueFd& output) {
    if (!proc_fd_reachable(file.get())) {
        return result_of(BootEnvOutcome::no_proc);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result_of(BootEnvOutcome::not_started, errno);
    }
    output.reset(pipe_fds[0]);
    const UniqueFd write_end(pipe_fds[1]);
    SpawnActions spawn_actions;
    int error =
        posix_spawn_file_actions_adddup2(&spawn_actions.actions, write_end.get(), STDOUT_FILENO);
    // Its own process group, so that it can be stopped with everything it
    // started; SIGPIPE as the printer expects it, not ignored as here; no
    // signal blocked, although the stop signals are blocked here while it is
    // started.
    SpawnAttributes spawn_attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    if (error == 0) {
        error = posix_spawnattr_setpgroup(&spawn_attributes.attributes, 0);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&spawn_attributes.attributes, &defaults);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&spawn_attributes.attributes, &none);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&spawn_attributes.attributes, POSIX_SPAWN_SETPGROUP |
                                                                           POSIX_SPAWN_SETSIGDEF |
                                                                           POSIX_SPAWN_SETSIGMASK);
    }
    if (error == 0) {
        const std::string started = proc_fd_path(file.get());
        std::string argv0 = tool;
        char* argv[] = {argv0.data(), nullptr};
        const StopSignalGuard::Blocked blocked;
        error = spawn_retrying(pid, started.c_str(), spawn_actions.actions,
                               spawn_attributes.attributes, argv, deadline);
        if (error == 0) {
            StopSignalGuard::watch(pid);
        }
    }
    if (error != 0) {
        output.reset();
        return result_of(BootEnvOutcome::not_started, error);
    }
    return result_of(BootEnvOutcome::address);
}

// Reads the started printer's output until it ends and waits for the printer
// to exit, both until `deadline`, then filters the output into `address`.
BootEnvResult collect_output(ToolProcess& child, UniqueFd output, Clock::time_point deadline,
                             HardwareAddress& address) {
    // A printer that never ends, or anything it started that keeps the pipe
    // open, must not hold up the boot: reading stops at the deadline too.
    std::string text;
    const ReadEnd end = read_until(output.get(), deadline, text);
    if (end == ReadEnd::error) {
        return result_of(BootEnvOutcome::read_failed, errno);
    }
    const bool complete = end == ReadEnd::end_of_file && child.wait_until(deadline);
    output.reset();
    if (!complete) {
        return result_of(BootEnvOutcome::timed_out);
    }
    if (text.empty() && child.exited_as_not_executed()) {
        return result_of(BootEnvOutcome::not_executed);
    }
    return result_of(filter_ethaddr_output(text, address) ? BootEnvOutcome::address
                                                          : BootEnvOutcome::no_address);
}

}  // namespace

FwEnvResult fw_env_available(const IdsyncPaths& paths) {
    FwEnvResult result;
    for (const std::string* path : {&paths.fw_printenv, &paths.fw_env_config}) {
        const int error = look_at(*path);
        if (error != 0) {
            // Any error but "no such file" (memory, I/O, a loop of links) is
            // told, and the printer is then not used either.
            if (error != ENOENT && error != ENOTDIR) {
                result.outcome = FwEnvOutcome::unreadable;
                result.error = error;
                result.path = *path;
            }
            return result;
        }
    }
    result.outcome = FwEnvOutcome::available;
    return result;
}

bool filter_ethaddr_output(std::string_view output, HardwareAddress& address) {
    std::string_view line;
    bool found = false;
    while (!output.empty()) {
        auto end = output.find('\n');
        line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.find("ethaddr") != std::string_view::npos) {
            found = true;
            break;
        }
    }
    if (!found) {
        return false;
    }
    // awk's $2 with "=" as field separator, printed with its newline, then one
    // line of at most 63 characters read into a zero-filled 64-byte buffer.
    std::string_view field;
    auto first = line.find('=');
    if (first != std::string_view::npos) {
        field = line.substr(first + 1);
        field = field.substr(0, field.find('='));
    }
    char buffer[64] = {};
    const size_t n = std::min(field.size(), sizeof buffer - 1);
    if (n > 0) {
        std::memcpy(buffer, field.data(), n);
    }
    if (n < sizeof buffer - 1) {
        buffer[n] = '\n';
    }
    unsigned int b[6] = {};
    // The gateway's own reading of the address: sscanf's %X (blanks, a 0x
    // prefix, more than two digits) is the rule, not a number to be checked.
    // NOLINTNEXTLINE(cert-err34-c)
    if (std::sscanf(buffer, "%X:%X:%X:%X:%X:%X", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
        return false;
    }
    for (size_t i = 0; i < address.size(); ++i) {
        address[i] = static_cast<uint8_t>(b[i] & 0xFF);
    }
    return true;
}

BootEnvResult read_boot_env_address(const std::string& tool, int timeout_ms,
                                    HardwareAddress& address) {
    UniqueFd file;
    BootEnvResult result = open_checked_printer(tool, file);
    if (result.outcome != BootEnvOutcome::address) {
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pid_t pid = -1;
    UniqueFd output;
    // Declared before the printer's owner, so that it outlives it: a stop
    // signal kills the printer's group until the printer is reaped.
    const StopSignalGuard stop_signals;
    result = start_printer(tool, file, deadline, pid, output);
    if (result.outcome != BootEnvOutcome::address) {
        return result;
    }
    ToolProcess child(pid);
    file.reset();
    return collect_output(child, std::move(output), deadline, address);
}
