#include "boot_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "namespace.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using Address = HardwareAddress;
constexpr Address kExample = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// The printer's time limit: generous for printers that finish, shorter for
// those that do not, so that their test stays quick, yet long enough for
// their shell to start what outlives it on a loaded machine.
constexpr int kTimeoutMs = 30000;
constexpr int kShortLimitMs = 5000;

struct FilterCase {
    const char* name;
    std::string output;
    bool found;
    Address address;
};

const FilterCase kFilters[] = {
    {"the example among other lines", "bootdelay=3\nethaddr=02:1a:2b:3c:4d:5e\nipaddr=10.0.0.1\n",
     true, kExample},
    {"one-digit part", "ethaddr=2:1a:2b:3c:4d:5e\n", true, kExample},
    {"three-digit part keeps its low 8 bits",
     "ethaddr=123:1a:2b:3c:4d:1FF\n",
     true,
     {0x23, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF}},
    {"upper case, blank and 0x prefix", "ethaddr= 0x02:1A:2B:3C:4D:5E\n", true, kExample},
    {"several matching lines: the first", "ethaddr=02:1a:2b:3c:4d:5e\nethaddr=04:00:00:00:00:01\n",
     true, kExample},
    {"any line holding ethaddr", "my_ethaddr_old=02:1a:2b:3c:4d:5e\n", true, kExample},
    {"second = ends the field", "ethaddr=02:1a:2b:3c:4d:5e=junk\n", true, kExample},
    {"CRLF line", "ethaddr=02:1a:2b:3c:4d:5e\r\n", true, kExample},
    {"no final newline", "ethaddr=02:1a:2b:3c:4d:5e", true, kExample},
    {"63 characters fit", "ethaddr=" + std::string(46, ' ') + "02:1a:2b:3c:4d:5e\n", true,
     kExample},
    {"64th character is cut",
     "ethaddr=" + std::string(47, ' ') + "02:1a:2b:3c:4d:5e\n",
     true,
     {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x05}},
    {"cut to five numbers", "ethaddr=" + std::string(50, ' ') + "02:1a:2b:3c:4d:5e\n", false, {}},
    {"no matching line", "bootdelay=3\neth1addr=02:1a:2b:3c:4d:5e\n", false, {}},
    {"no output", "", false, {}},
    {"fewer than six numbers", "ethaddr=02:1a:2b:3c:4d\n", false, {}},
    {"blank before a colon", "ethaddr=02 :1a:2b:3c:4d:5e\n", false, {}},
    {"only the first matching line counts", "ethaddr\nethaddr=02:1a:2b:3c:4d:5e\n", false, {}},
    {"empty field", "ethaddr==02:1a:2b:3c:4d:5e\n", false, {}},
};

TEST(FilterEthaddrOutput, BehavesAsTheClassicPipeline) {
    for (const auto& c : kFilters) {
        SCOPED_TRACE(c.name);
        Address address{};
        ASSERT_EQ(filter_ethaddr_output(c.output, address), c.found);
        if (c.found) {
            EXPECT_EQ(address, c.address);
        }
    }
}

class BootEnvTool : public ::testing::Test {
protected:
    [[nodiscard]] std::string tool() const { return dir_.file("fw_printenv"); }
    void make_script(const std::string& body, mode_t mode = 0755) {
        ASSERT_TRUE(write_file(tool(), "#!/bin/sh\n" + body, mode));
    }
    BootEnvResult run(Address& address, int limit_ms = kTimeoutMs) {
        return read_boot_env_address(tool(), limit_ms, address);
    }

    ScratchDir dir_;
};

TEST_F(BootEnvTool, RunsAScriptAndReadsAllItsOutput) {
    // Far more than a pipe holds before the line that counts.
    make_script(
        "i=0; while [ $i -lt 3000 ]; do echo \"filler_$i=some value of the boot loader\"; "
        "i=$((i+1)); done\necho ethaddr=02:1a:2b:3c:4d:5e\necho error text >&2\n");
    Address address{};
    EXPECT_EQ(run(address).outcome, BootEnvOutcome::address);
    EXPECT_EQ(address, kExample);
}

TEST_F(BootEnvTool, RunsAProgramThroughTheCheckedFile) {
    // env prints the environment that the tool inherits.
    ASSERT_TRUE(write_file(tool(), read_file("/usr/bin/env"), 0755));
    ASSERT_EQ(::setenv("ethaddr", "0a:11:22:33:44:55", 1), 0);
    Address address{};
    EXPECT_EQ(run(address).outcome, BootEnvOutcome::address);
    ::unsetenv("ethaddr");
    EXPECT_EQ(address, (Address{0x0A, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

// Printers that run but give no address fall back (the printer tells of its
// own trouble on stderr); one that cannot be started says why.
TEST_F(BootEnvTool, ToolsThatGiveNothingOrCannotBeStarted) {
    struct NothingCase {
        const char* name;
        std::string script;
        mode_t mode;
        BootEnvOutcome outcome;
        int error;  // the errno that came with it
    };
    // Under qemu-user the spawner does not learn that the start failed; the
    // child just exits with 127, having printed nothing.
    const bool emulated = running_under_emulator();
    const BootEnvOutcome kNotStarted =
        emulated ? BootEnvOutcome::not_executed : BootEnvOutcome::not_started;
    const NothingCase cases[] = {
        {"no ethaddr line", "#!/bin/sh\necho bootdelay=3\n", 0755, BootEnvOutcome::no_address, 0},
        {"fails without output", "#!/bin/sh\nexit 1\n", 0755, BootEnvOutcome::no_address, 0},
        {"not executable", "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\n", 0644, kNotStarted,
         emulated ? 0 : EACCES},
        {"its interpreter is missing", "#!/nonexistent/sh\necho ethaddr=02:1a:2b:3c:4d:5e\n", 0755,
         kNotStarted, emulated ? 0 : ENOENT},
        {"exits with 127 without output", "#!/bin/sh\nexit 127\n", 0755,
         BootEnvOutcome::not_executed, 0},
        {"exits with 127 after its output", "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\nexit 127\n",
         0755, BootEnvOutcome::address, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(tool(), c.script, c.mode));
        Address address{};
        const BootEnvResult result = run(address);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    }
}

// Ends a child of the test with the outcome as its exit status and the
// errno that came with it on stderr ("error 24").
[[noreturn]] void exit_with(const BootEnvResult& result) {
    (void)std::fprintf(stderr, "error %d\n", result.error);
    std::_Exit(static_cast<int>(result.outcome));
}

// Runs the printer at `tool` in a child of the test whose descriptor limit
// leaves room for the printer's descriptor but none for its output's pipe;
// exits with the outcome.
[[noreturn]] void run_without_descriptors(const std::string& tool) {
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    const auto room = static_cast<rlim_t>(lowest_free) + 1;
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    Address address{};
    exit_with(read_boot_env_address(tool, kTimeoutMs, address));
}

TEST_F(BootEnvTool, NoDescriptorLeftForItsOutput) {
    make_script("echo ethaddr=02:1a:2b:3c:4d:5e\n");
    EXPECT_EXIT(run_without_descriptors(tool()),
                ::testing::ExitedWithCode(static_cast<int>(BootEnvOutcome::not_started)),
                "^error " + std::to_string(EMFILE) + "\n$");
}

// Runs the printer at `tool` in a child of the test, as an otherwise unused
// user whose process limit the child and one thread of it reach; the thread
// ends after `busy_ms` (-1: not before the child). Exits with the outcome
// (101: an address other than the printer's).
[[noreturn]] void run_out_of_processes(const std::string& tool, int busy_ms) {
    const rlimit limit{2, 2};
    ::setrlimit(RLIMIT_NPROC, &limit);
    std::thread([busy_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms < 0 ? 60000 : busy_ms));
    }).detach();
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) {
        std::_Exit(100);
    }
    Address address{};
    const BootEnvResult result = read_boot_env_address(tool, kTimeoutMs, address);
    if (result.outcome == BootEnvOutcome::address && address != kExample) {
        std::_Exit(101);
    }
    exit_with(result);
}

// A system out of processes for a moment (EAGAIN from the start: a process
// limit reached, a boot that starts many at once) is waited for a little; one
// that stays out of them is not, and that is told.
TEST_F(BootEnvTool, OutOfProcessesForAMoment) {
    if (::geteuid() != 0 || running_under_emulator()) {
        GTEST_SKIP() << "a process limit binds only a user without privileges, which only root "
                        "can become; under the emulator its own threads count too";
    }
    make_script("echo ethaddr=02:1a:2b:3c:4d:5e\n");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    struct BusyCase {
        const char* name;
        int busy_ms;
        BootEnvOutcome outcome;
        int error;
    };
    const BusyCase cases[] = {
        {"for a moment", 30, BootEnvOutcome::address, 0},
        {"for good", -1, BootEnvOutcome::not_started, EAGAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_out_of_processes(tool(), c.busy_ms),
                    ::testing::ExitedWithCode(static_cast<int>(c.outcome)),
                    "^error " + std::to_string(c.error) + "\n$");
    }
}

TEST_F(BootEnvTool, UnsafeToolsAreNotRun) {
    const std::string marker = dir_.file("ran");
    const std::string body = "touch " + marker + "\necho ethaddr=02:1a:2b:3c:4d:5e\n";
    for (const mode_t mode : {0775, 0757}) {
        SCOPED_TRACE(mode);
        make_script(body, mode);
        Address address{};
        EXPECT_EQ(run(address).outcome, BootEnvOutcome::writable);
    }

    make_script(body);
    const std::string target = dir_.file("real_tool");
    ASSERT_EQ(::rename(tool().c_str(), target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), tool().c_str()), 0);
    Address address{};
    EXPECT_EQ(run(address).outcome, BootEnvOutcome::symlink);

    // A second name for the printer.
    ASSERT_EQ(::unlink(tool().c_str()), 0);
    make_script(body);
    ASSERT_EQ(::link(tool().c_str(), dir_.file("second name").c_str()), 0);
    const BootEnvResult linked = run(address);
    EXPECT_EQ(linked.outcome, BootEnvOutcome::hard_links);
    EXPECT_EQ(linked.links, 2u);

    ASSERT_EQ(::unlink(tool().c_str()), 0);
    ASSERT_EQ(::mkdir(tool().c_str(), 0755), 0);
    EXPECT_EQ(run(address).outcome, BootEnvOutcome::not_regular);
    ASSERT_EQ(::rmdir(tool().c_str()), 0);

    // A FIFO (or a device node) is looked at without being opened.
    ASSERT_EQ(::mkfifo(tool().c_str(), 0755), 0);
    OpenCounter opened(tool());
    ASSERT_TRUE(opened.watching()) << std::strerror(errno);
    EXPECT_EQ(run(address).outcome, BootEnvOutcome::not_regular);
    EXPECT_EQ(opened.opens(), 0) << "the FIFO was opened";
    ASSERT_EQ(::unlink(tool().c_str()), 0);

    EXPECT_FALSE(path_exists(marker)) << "an unsafe tool was run";
}

// True while `pid` runs (a zombie no longer does).
bool running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A printer that does not finish, or leaves something behind that holds its
// output open, is stopped at the time limit with everything in its process
// group, and its output is not used.
TEST_F(BootEnvTool, PrintersThatDoNotFinishAreStopped) {
    struct SlowCase {
        const char* name;
        std::string script;  // writes the pid of its long-running part to PIDFILE
        bool escapes;        // that part leaves the process group
    };
    const SlowCase cases[] = {
        {"never exits", "echo ethaddr=02:1a:2b:3c:4d:5e\nsleep 60 & echo $! > PIDFILE; wait\n",
         false},
        {"its child keeps the pipe open",
         "echo ethaddr=02:1a:2b:3c:4d:5e\nsleep 60 & echo $! > PIDFILE\n", false},
        {"closes its output and goes on",
         "echo ethaddr=02:1a:2b:3c:4d:5e\nexec >&-\necho $$ > PIDFILE\nexec sleep 60\n", false},
        {"its child leaves the group and keeps the pipe open",
         "echo ethaddr=02:1a:2b:3c:4d:5e\n"
         "setsid sh -c 'echo $$ > PIDFILE; exec sleep 60' &\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pid_file = tool() + ".pid";
        std::string script = c.script;
        for (auto at = script.find("PIDFILE"); at != std::string::npos;
             at = script.find("PIDFILE")) {
            script.replace(at, 7, pid_file);
        }
        make_script(script);
        ::unlink(pid_file.c_str());
        Address address{};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(address, kShortLimitMs).outcome, BootEnvOutcome::timed_out);
        const auto took = std::chrono::steady_clock::now() - start;
        // Its long-running part sleeps for 60 s: well within that, with room
        // for a busy machine, the run must have ended.
        EXPECT_LT(took, std::chrono::milliseconds(kShortLimitMs + 20000));
        const pid_t left =
            static_cast<pid_t>(std::strtol(read_file(pid_file).c_str(), nullptr, 10));
        ASSERT_GT(left, 0);
        if (c.escapes) {
            ::kill(left, SIGKILL);
            continue;
        }
        // Killed with its group; reaped by whoever inherited it (30 s at most).
        for (int i = 0; i < 1500 && running(left); ++i) {
            ::usleep(20000);
        }
        EXPECT_FALSE(running(left)) << "the printer's process group was not killed";
    }
}

// A run stopped by a signal while the printer runs takes the printer with it:
// the printer's group is killed and the printer reaped before the run ends by
// that signal. The run is a child of the test; the printer announces itself
// through its pid file, written whole.
TEST_F(BootEnvTool, StopSignalTakesThePrinterAlong) {
    const std::string pid_file = tool() + ".pid";
    make_script("echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file +
                "\nexec sleep 60\n");
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ::unlink(pid_file.c_str());
        const pid_t run = ::fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            Address address{};
            (void)read_boot_env_address(tool(), 60000, address);
            ::_exit(0);
        }
        std::string pid_text;
        for (int i = 0; i < 3000 && pid_text.empty(); ++i) {
            pid_text = read_file(pid_file);
            if (pid_text.empty()) {
                ::usleep(10000);
            }
        }
        const auto printer = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
        EXPECT_GT(printer, 0) << "the printer did not start within 30 s";
        ASSERT_EQ(::kill(run, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(run, &status, 0), run);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << "the run did not end by the signal (status " << status << ")";
        if (printer > 0) {
            const bool gone = ::kill(printer, 0) != 0 && errno == ESRCH;
            EXPECT_TRUE(gone) << "the printer outlived the run";
            if (!gone) {
                ::kill(printer, SIGKILL);
            }
        }
    }
}

TEST_F(BootEnvTool, ToolOwnedByAnotherUserIsNotRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    const std::string marker = dir_.file("ran");
    make_script("touch " + marker + "\necho ethaddr=02:1a:2b:3c:4d:5e\n");
    ASSERT_EQ(::chown(tool().c_str(), 65534, 65534), 0);
    Address address{};
    const BootEnvResult result = run(address);
    EXPECT_EQ(result.outcome, BootEnvOutcome::foreign_owner);
    EXPECT_EQ(result.owner, 65534u);
    EXPECT_FALSE(path_exists(marker)) << "a tool of another user was run";
}

// Both files must be there. Only "no such file" means absent: a name that
// cannot be looked at for another reason is told.
TEST(FwEnvAvailable, NeedsBothFiles) {
    enum What { absent, file, loop, under_file };
    struct PresenceCase {
        const char* name;
        What printer;
        What config;
        FwEnvOutcome outcome;
        const char* path;  // unreadable: the file that cannot be looked at
    };
    const PresenceCase cases[] = {
        {"neither", absent, absent, FwEnvOutcome::absent, ""},
        {"printer only", file, absent, FwEnvOutcome::absent, ""},
        {"settings only", absent, file, FwEnvOutcome::absent, ""},
        {"both", file, file, FwEnvOutcome::available, ""},
        {"printer below a file", under_file, file, FwEnvOutcome::absent, ""},
        {"printer a loop of links", loop, file, FwEnvOutcome::unreadable, "fw_printenv"},
        {"settings a loop of links", file, loop, FwEnvOutcome::unreadable, "fw_env.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto make = [&dir](What what, const std::string& name) {
            std::string path = dir.file(name);
            switch (what) {
                case absent:
                    return path;
                case file:
                    EXPECT_TRUE(write_file(path, "", 0755));
                    return path;
                case loop:
                    EXPECT_EQ(::symlink(path.c_str(), path.c_str()), 0);
                    return path;
                case under_file:
                    EXPECT_TRUE(write_file(dir.file("plain"), ""));
                    return dir.file("plain/" + name);
            }
            return path;
        };
        IdsyncPaths paths;
        paths.fw_printenv = make(c.printer, "fw_printenv");
        paths.fw_env_config = make(c.config, "fw_env.config");
        const FwEnvResult result = fw_env_available(paths);
        EXPECT_EQ(result.outcome, c.outcome);
        const bool unreadable = c.outcome == FwEnvOutcome::unreadable;
        EXPECT_EQ(result.path, unreadable ? dir.file(c.path) : "");
        EXPECT_EQ(result.error, unreadable ? ELOOP : 0);
    }
}

}  // namespace
