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

#include "fd_io.h"
#include "handles.h"
#include "messages.h"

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

// Whether `path` names something. Only "no such file" says that it does not;
// any other error (memory, I/O, a loop of links) gets one line on stderr, and
// the printer is then not used either.
bool file_exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        errorf("%s cannot be looked at: %s", path.c_str(), std::strerror(errno));
    }
    return false;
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

// Why the opened printer must not be run, or nullptr when it may be.
const char* unsafe_reason(const struct stat& st, char* buffer, size_t size) {
    if (S_ISLNK(st.st_mode)) {
        return "it is a symbolic link";
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    const uid_t euid = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != euid) {
        (void)std::snprintf(buffer, size, "it is owned by uid %u, not by root or uid %u",
                            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(euid));
        return buffer;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "it is writable by its group or by others";
    }
    // A second name may be a link that another user made to a root-owned
    // program in the world-writable folder where the printer lies.
    if (st.st_nlink > 1) {
        (void)std::snprintf(buffer, size, "it has %ju hard links",
                            static_cast<uintmax_t>(st.st_nlink));
        return buffer;
    }
    return nullptr;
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

// "5 s", or "250 ms" for a limit that is not a whole number of seconds.
std::string duration_text(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

bool fw_env_available(const IdsyncPaths& paths) {
    return file_exists(paths.fw_printenv) && file_exists(paths.fw_env_config);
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

BootEnvOutcome read_boot_env_address(const std::string& tool, int timeout_ms,
                                     HardwareAddress& address) {
    // O_PATH: a device node or a FIFO is looked at without being opened.
    // Not O_CLOEXEC: the started program, or the interpreter of a script,
    // reaches the checked file through this descriptor.
    UniqueFd file(::open(tool.c_str(), O_PATH | O_NOFOLLOW));
    if (file.get() < 0) {
        errorf("%s is not run: %s", tool.c_str(),
               errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return BootEnvOutcome::refused;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        errorf("%s is not run: %s", tool.c_str(), std::strerror(errno));
        return BootEnvOutcome::refused;
    }
    char reason_buffer[96];
    if (const char* reason = unsafe_reason(st, reason_buffer, sizeof reason_buffer)) {
        errorf("%s is not run: %s", tool.c_str(), reason);
        return BootEnvOutcome::refused;
    }

    const auto not_started = [&tool](int error) {
        errorf("%s could not be started: %s", tool.c_str(), std::strerror(error));
        return BootEnvOutcome::not_started;
    };
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return not_started(errno);
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    SpawnActions spawn_actions;
    int error =
        posix_spawn_file_actions_adddup2(&spawn_actions.actions, write_end.get(), STDOUT_FILENO);
    // Its own process group, so that it can be stopped with everything it
    // started; SIGPIPE as the printer expects it, not ignored as here.
    SpawnAttributes spawn_attributes;
    // It starts with no signal blocked, although the stop signals are blocked
    // here while it is started.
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
    if (error != 0) {
        return not_started(error);
    }
    if (!proc_fd_reachable(file.get())) {
        errorf(
            "%s could not be started: /proc is needed, and it is not mounted (the checked file "
            "is started through /proc/self/fd)",
            tool.c_str());
        return BootEnvOutcome::not_started;
    }
    const std::string started = proc_fd_path(file.get());
    std::string argv0 = tool;
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Declared before the printer's owner, so that it outlives it: a stop
    // signal kills the printer's group until the printer is reaped.
    const StopSignalGuard stop_signals;
    {
        const StopSignalGuard::Blocked blocked;
        error = spawn_retrying(pid, started.c_str(), spawn_actions.actions,
                               spawn_attributes.attributes, argv, deadline);
        if (error == 0) {
            StopSignalGuard::watch(pid);
        }
    }
    if (error != 0) {
        return not_started(error);
    }
    ToolProcess child(pid);
    write_end.reset();
    file.reset();

    // A printer that never ends, or anything it started that keeps the pipe
    // open, must not hold up the boot: reading stops at the deadline too.
    std::string output;
    const ReadEnd end = read_until(read_end.get(), deadline, output);
    if (end == ReadEnd::error) {
        errorf("%s: its output could not be read: %s; it was stopped", tool.c_str(),
               std::strerror(errno));
        return BootEnvOutcome::read_failed;
    }
    const bool complete = end == ReadEnd::end_of_file && child.wait_until(deadline);
    read_end.reset();
    if (!complete) {
        errorf("%s did not finish within %s; it was stopped", tool.c_str(),
               duration_text(timeout_ms).c_str());
        return BootEnvOutcome::timed_out;
    }
    if (output.empty() && child.exited_as_not_executed()) {
        errorf("%s could not be started: it exited with status 127 and printed nothing",
               tool.c_str());
        return BootEnvOutcome::not_started;
    }
    return filter_ethaddr_output(output, address) ? BootEnvOutcome::address
                                                  : BootEnvOutcome::no_address;
}
