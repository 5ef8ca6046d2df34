#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "test_paths.h"

extern char** environ;

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        entries[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto& entry : extra) {
        entries[entry.substr(0, entry.find('='))] = entry;
    }
    std::vector<std::string> out;
    for (auto& [name, entry] : entries) {
        out.push_back(entry);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// The ELF machine of the program at `path`, or EM_NONE when it is no ELF file.
unsigned elf_machine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf32_Ehdr header{};  // e_ident and e_machine sit at the same offsets in 64-bit files
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return EM_NONE;
    }
    return header.e_machine;
}

// The machine this test program was built for. Not read from /proc/self/exe:
// under the emulator that names the program's path, which the namespace
// sandbox may have covered by then.
constexpr unsigned kOwnMachine =
#if defined(__arm__)
    EM_ARM;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__x86_64__)
    EM_X86_64;
#elif defined(__i386__)
    EM_386;
#else
    EM_NONE;
#endif

// Spawns argv with the three standard descriptors given; -1 on failure.
int spawn(const std::vector<std::string>& target_argv, const std::vector<std::string>& env,
          const std::string& cwd, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const std::vector<std::string> argv = command_for(target_argv);
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = merged_environment(env);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(environment);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

}  // namespace

bool running_under_emulator() {
    return test_paths::emulator[0] != nullptr;
}

// The kernel may not know how to start programs of the target's machine (no
// binfmt_misc entry for it): those, recognised by their ELF header, go through
// the emulator. Programs of the build machine (/bin/sh, ip) start directly.
std::vector<std::string> command_for(const std::vector<std::string>& argv) {
    if (!running_under_emulator() || argv.empty()) {
        return argv;
    }
    if (kOwnMachine == EM_NONE || elf_machine(argv[0]) != kOwnMachine) {
        return argv;
    }
    std::vector<std::string> out;
    for (const char* const* word = test_paths::emulator; *word != nullptr; ++word) {
        out.emplace_back(*word);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (argv.empty() || pipe2(in_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    int pid = spawn(argv, options.env, options.cwd, in_pipe[0], out_pipe[1], err_pipe[1]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    result.started = true;
    int in_fd = in_pipe[1];
    size_t written = 0;
    if (options.stdin_data.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    const long long deadline = now_ms() + options.timeout_ms;
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polls[3];
        int count = 0;
        for (int i = 0; i < 2; ++i) {
            polls[count++] = {fds[i], POLLIN, 0};
        }
        polls[count++] = {in_fd, POLLOUT, 0};
        long long left = deadline - now_ms();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (::poll(polls, count, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0 && (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
            }
        }
        if (in_fd >= 0 && (polls[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t n = ::write(in_fd, options.stdin_data.data() + written,
                                options.stdin_data.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                written == options.stdin_data.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {fds[0], fds[1], in_fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

BackgroundProcess::~BackgroundProcess() {
    stop();
}

bool BackgroundProcess::start(const std::vector<std::string>& argv, const std::string& err_path,
                              const std::string& stdin_data) {
    int in_pipe[2], out_pipe[2];
    if (argv.empty() || pipe2(in_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err_fd < 0) {
        return false;
    }
    pid_ = spawn(argv, {}, "", in_pipe[0], out_pipe[1], err_fd);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    if (pid_ < 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return false;
    }
    // Small inputs (credentials) fit the pipe: write them all and close.
    size_t done = 0;
    while (done < stdin_data.size()) {
        ssize_t n = ::write(in_pipe[1], stdin_data.data() + done, stdin_data.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(in_pipe[1]);
    out_fd_ = out_pipe[0];
    return true;
}

bool BackgroundProcess::read_line(std::string& line, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    while (true) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        long long left = deadline - now_ms();
        if (out_fd_ < 0 || left <= 0) {
            return false;
        }
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

int BackgroundProcess::stop(int signal) {
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
    if (pid_ < 0) {
        return -1;
    }
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}
