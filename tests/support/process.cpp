#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "fd_io.h"
#include "monotonic_clock.h"
#include "test_paths.h"

namespace {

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
    out.reserve(entries.size());
    for (auto& [name, entry] : entries) {
        out.push_back(entry);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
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

// Reads what `source` has ready into `sink`; closes it at its end or on an error.
void drain(UniqueFd& source, std::string& sink, short revents) {
    if (source.get() < 0 || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
    }
    char buffer[65536];
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        source.reset();
    }
}

// Writes what the non-blocking `in` takes of `data` after `written`; closes
// it once all is written or on an error.
void feed(UniqueFd& in, const std::string& data, size_t& written, short revents) {
    if (in.get() < 0 || (revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return;
    }
    const ssize_t n = ::write(in.get(), data.data() + written, data.size() - written);
    if (n > 0) {
        written += static_cast<size_t>(n);
    }
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) {
        in.reset();
    }
}

// Feeds options.stdin_data to the child `pid` and gathers its standard output
// and error into `result` until both end or the time limit kills it. The
// descriptors are closed when it returns, before the child is waited for.
void exchange(int pid, UniqueFd in, UniqueFd out, UniqueFd err, const ProcessOptions& options,
              ProcessResult& result) {
    size_t written = 0;
    if (options.stdin_data.empty()) {
        in.reset();
    } else {
        fcntl(in.get(), F_SETFL, O_NONBLOCK);
    }
    const long long deadline = now_ms() + options.timeout_ms;
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd polls[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
        long long left = deadline - now_ms();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            return;
        }
        if (::poll(polls, 3, static_cast<int>(left)) < 0 && errno != EINTR) {
            return;
        }
        drain(out, result.out, polls[0].revents);
        drain(err, result.err, polls[1].revents);
        feed(in, options.stdin_data, written, polls[2].revents);
    }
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
    Pipe in;
    Pipe out;
    Pipe err;
    if (argv.empty() || !open_pipe(in) || !open_pipe(out) || !open_pipe(err)) {
        return result;
    }
    const int pid = spawn(argv, options.env, options.cwd, in.read_end.get(), out.write_end.get(),
                          err.write_end.get());
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();
    if (pid < 0) {
        return result;
    }
    result.started = true;
    exchange(pid, std::move(in.write_end), std::move(out.read_end), std::move(err.read_end),
             options, result);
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
    Pipe in;
    Pipe out;
    if (argv.empty() || !open_pipe(in) || !open_pipe(out)) {
        return false;
    }
    const UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (err.get() < 0) {
        return false;
    }
    pid_ = spawn(argv, {}, "", in.read_end.get(), out.write_end.get(), err.get());
    if (pid_ < 0) {
        return false;
    }
    in.read_end.reset();
    // Small inputs (credentials) fit the pipe: write them all and close.
    write_all(in.write_end.get(), stdin_data);
    in.write_end.reset();
    out_fd_ = std::move(out.read_end);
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
        if (out_fd_.get() < 0 || left <= 0) {
            return false;
        }
        pollfd p{out_fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(out_fd_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

int BackgroundProcess::stop(int signal) {
    out_fd_.reset();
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
