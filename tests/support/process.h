// Runs a program the way a user or the gateway's tooling would, and captures
// what it prints.
#pragma once

#include <string>
#include <vector>

#include "handles.h"

struct ProcessResult {
    bool started = false;    ///< false: the program could not be started at all
    bool timed_out = false;  ///< killed with SIGKILL after the time limit
    int exit_code = -1;      ///< 0..255 when it exited, -1 otherwise
    int signal = 0;          ///< the signal that ended it, 0 when it exited
    std::string out;         ///< everything it wrote on standard output
    std::string err;         ///< everything it wrote on standard error
};

struct ProcessOptions {
    std::string stdin_data;        ///< fed to its standard input, then closed
    std::vector<std::string> env;  ///< NAME=VALUE entries added to (or replacing) ours
    std::string cwd;               ///< working folder; empty keeps ours
    int timeout_ms = 60000;        ///< time limit of the whole run
};

/// True when this test program runs under an emulator (the tests of a cross
/// build, under qemu-user). Programs of the target's machine are then started
/// through the same emulator. qemu-user runs posix_spawn's vfork as a fork, so
/// the spawner never learns that a program could not be executed: posix_spawn
/// succeeds and the child exits with status 127. Tests of that case skip here.
bool running_under_emulator();

/// The argument vector that starts `argv` here: `argv` itself, or, for a
/// program of the target's machine while running under the emulator, the
/// emulator's command words and then `argv`. run_process and BackgroundProcess
/// use it; a test that starts a program by other means (forkpty) uses it too.
std::vector<std::string> command_for(const std::vector<std::string>& argv);

/// Starts argv[0] (a path) with `argv`, waits for it and returns what it did.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// A child that keeps running in the background: its standard output is a pipe
/// that the caller reads line by line, its standard error goes to `err_path`.
/// The destructor sends SIGTERM and waits for it.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    /// Starts the child with `stdin_data` on its standard input; false on failure.
    bool start(const std::vector<std::string>& argv, const std::string& err_path,
               const std::string& stdin_data = "");
    /// Reads one line of its standard output (without the newline) within
    /// `timeout_ms`; false at end of output or timeout.
    bool read_line(std::string& line, int timeout_ms = 10000);
    /// Sends SIGTERM (or `signal`) and waits; returns the wait status, -1 when not running.
    int stop(int signal = 15);
    [[nodiscard]] int pid() const { return pid_; }

private:
    int pid_ = -1;
    UniqueFd out_fd_;
    std::string pending_;
};
