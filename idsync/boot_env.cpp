#include "boot_env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "handles.h"
#include "messages.h"

extern char** environ;

namespace {

// Waits for the child it holds when it goes out of scope; the printer's exit
// status is of no interest, only its output.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    pid_t pid_;
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// Only so much of the output is kept; the rest is read and dropped so that the
// printer is never stopped by a full pipe. The boot environment is a few KiB.
constexpr size_t kMaxOutput = 1 << 20;

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Why the opened printer must not be run, or nullptr when it may be.
const char* unsafe_reason(const struct stat& st, char* buffer, size_t size) {
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    const uid_t euid = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != euid) {
        std::snprintf(buffer, size, "it is owned by uid %u, not by root or uid %u",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(euid));
        return buffer;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "it is writable by its group or by others";
    }
    return nullptr;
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
    if (std::sscanf(buffer, "%X:%X:%X:%X:%X:%X", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
        return false;
    }
    for (size_t i = 0; i < address.size(); ++i) {
        address[i] = static_cast<uint8_t>(b[i] & 0xFF);
    }
    return true;
}

BootEnvOutcome read_boot_env_address(const std::string& tool, HardwareAddress& address) {
    // Not O_CLOEXEC: the started program, or the interpreter of a script,
    // reaches the checked file through this descriptor.
    UniqueFd file(::open(tool.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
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

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return BootEnvOutcome::not_started;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    SpawnActions spawn_actions;
    if (posix_spawn_file_actions_adddup2(&spawn_actions.actions, write_end.get(), STDOUT_FILENO) !=
        0) {
        return BootEnvOutcome::not_started;
    }
    const std::string started = "/proc/self/fd/" + std::to_string(file.get());
    std::string argv0 = tool;
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, started.c_str(), &spawn_actions.actions, nullptr, argv, environ) != 0) {
        return BootEnvOutcome::not_started;
    }
    ChildProcess child(pid);
    write_end.reset();
    file.reset();

    std::string output;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (output.size() < kMaxOutput) {
            output.append(chunk, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
        }
    }
    read_end.reset();
    return filter_ethaddr_output(output, address) ? BootEnvOutcome::address
                                                  : BootEnvOutcome::no_address;
}
