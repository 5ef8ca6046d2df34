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
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eui.h"
#include "namespace.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using Address = HardwareAddress;
constexpr Address kExample = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// The printer's time limit: generous for printers that finish, short for
// those that do not, so that their test stays quick.
constexpr int kTimeoutMs = 10000;
constexpr int kShortLimitMs = 500;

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
    // Runs the tool; `message` receives what it printed on stderr.
    BootEnvOutcome run(Address& address, std::string& message, int limit_ms = kTimeoutMs) {
        ::testing::internal::CaptureStderr();
        BootEnvOutcome outcome = read_boot_env_address(tool(), limit_ms, address);
        message = ::testing::internal::GetCapturedStderr();
        return outcome;
    }

    ScratchDir dir_;
};

TEST_F(BootEnvTool, RunsAScriptAndReadsAllItsOutput) {
    // Far more than a pipe holds before the line that counts.
    make_script(
        "i=0; while [ $i -lt 3000 ]; do echo \"filler_$i=some value of the boot loader\"; "
        "i=$((i+1)); done\necho ethaddr=02:1a:2b:3c:4d:5e\necho error text >&2\n");
    Address address{};
    std::string message;
    EXPECT_EQ(run(address, message), BootEnvOutcome::address);
    EXPECT_EQ(address, kExample);
}

TEST_F(BootEnvTool, RunsAProgramThroughTheCheckedFile) {
    // env prints the environment that the tool inherits.
    ASSERT_TRUE(write_file(tool(), read_file("/usr/bin/env"), 0755));
    ASSERT_EQ(::setenv("ethaddr", "0a:11:22:33:44:55", 1), 0);
    Address address{};
    std::string message;
    EXPECT_EQ(run(address, message), BootEnvOutcome::address);
    ::unsetenv("ethaddr");
    EXPECT_EQ(address, (Address{0x0A, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

// Printers that run but give no address fall back without a word (the printer
// tells of its own trouble on stderr); one that cannot be started gets one
// line naming it and why.
TEST_F(BootEnvTool, ToolsThatGiveNothingOrCannotBeStarted) {
    struct NothingCase {
        const char* name;
        std::string script;
        mode_t mode;
        BootEnvOutcome outcome;
        const char* message;  // what the one line on stderr holds; nullptr: no line
    };
    // Under qemu-user the spawner does not learn that the start failed; the
    // child just exits with 127, having printed nothing.
    const bool emulated = running_under_emulator();
    const char* const kStatus127 = "it exited with status 127 and printed nothing";
    const NothingCase cases[] = {
        {"no ethaddr line", "#!/bin/sh\necho bootdelay=3\n", 0755, BootEnvOutcome::no_address,
         nullptr},
        {"fails without output", "#!/bin/sh\nexit 1\n", 0755, BootEnvOutcome::no_address, nullptr},
        {"not executable", "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\n", 0644,
         BootEnvOutcome::not_started, emulated ? kStatus127 : "Permission denied"},
        {"its interpreter is missing", "#!/nonexistent/sh\necho ethaddr=02:1a:2b:3c:4d:5e\n", 0755,
         BootEnvOutcome::not_started, emulated ? kStatus127 : "No such file or directory"},
        {"exits with 127 without output", "#!/bin/sh\nexit 127\n", 0755,
         BootEnvOutcome::not_started, kStatus127},
        {"exits with 127 after its output", "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\nexit 127\n",
         0755, BootEnvOutcome::address, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(tool(), c.script, c.mode));
        Address address{};
        std::string message;
        EXPECT_EQ(run(address, message), c.outcome);
        if (c.message == nullptr) {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_NE(message.find(tool() + " could not be started: " + c.message + "\n"),
                  std::string::npos)
            << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }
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
    std::_Exit(static_cast<int>(read_boot_env_address(tool, kTimeoutMs, address)));
}

TEST_F(BootEnvTool, NoDescriptorLeftForItsOutput) {
    make_script("echo ethaddr=02:1a:2b:3c:4d:5e\n");
    EXPECT_EXIT(run_without_descriptors(tool()),
                ::testing::ExitedWithCode(static_cast<int>(BootEnvOutcome::not_started)),
                "fw_printenv could not be started: Too many open files\n");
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
    const BootEnvOutcome outcome = read_boot_env_address(tool, kTimeoutMs, address);
    std::_Exit(outcome == BootEnvOutcome::address && address != kExample
                   ? 101
                   : static_cast<int>(outcome));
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
        const char* message;
    };
    const BusyCase cases[] = {
        {"for a moment", 30, BootEnvOutcome::address, "^$"},
        {"for good", -1, BootEnvOutcome::not_started,
         "fw_printenv could not be started: Resource temporarily unavailable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_out_of_processes(tool(), c.busy_ms),
                    ::testing::ExitedWithCode(static_cast<int>(c.outcome)), c.message);
    }
}

TEST_F(BootEnvTool, UnsafeToolsAreNotRun) {
    struct UnsafeCase {
        const char* name;
        mode_t mode;
        const char* expected_message;
    };
    const UnsafeCase cases[] = {
        {"writable by its group", 0775, "writable by its group or by others"},
        {"writable by others", 0757, "writable by its group or by others"},
    };
    const std::string marker = dir_.file("ran");
    const std::string body = "touch " + marker + "\necho ethaddr=02:1a:2b:3c:4d:5e\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_script(body, c.mode);
        Address address{};
        std::string message;
        EXPECT_EQ(run(address, message), BootEnvOutcome::refused);
        EXPECT_NE(message.find(tool() + " is not run: it is " + c.expected_message),
                  std::string::npos)
            << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }

    make_script(body);
    const std::string target = dir_.file("real_tool");
    ASSERT_EQ(::rename(tool().c_str(), target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), tool().c_str()), 0);
    Address address{};
    std::string message;
    EXPECT_EQ(run(address, message), BootEnvOutcome::refused);
    EXPECT_NE(message.find("it is a symbolic link"), std::string::npos) << message;

    // A second name for the printer.
    ASSERT_EQ(::unlink(tool().c_str()), 0);
    make_script(body);
    ASSERT_EQ(::link(tool().c_str(), dir_.file("second name").c_str()), 0);
    EXPECT_EQ(run(address, message), BootEnvOutcome::refused);
    EXPECT_NE(message.find(tool() + " is not run: it has 2 hard links"), std::string::npos)
        << message;

    ASSERT_EQ(::unlink(tool().c_str()), 0);
    ASSERT_EQ(::mkdir(tool().c_str(), 0755), 0);
    EXPECT_EQ(run(address, message), BootEnvOutcome::refused);
    EXPECT_NE(message.find("it is not a regular file"), std::string::npos) << message;
    ASSERT_EQ(::rmdir(tool().c_str()), 0);

    // A FIFO (or a device node) is looked at without being opened.
    ASSERT_EQ(::mkfifo(tool().c_str(), 0755), 0);
    OpenCounter opened(tool());
    ASSERT_TRUE(opened.watching()) << std::strerror(errno);
    EXPECT_EQ(run(address, message), BootEnvOutcome::refused);
    EXPECT_NE(message.find(tool() + " is not run: it is not a regular file"), std::string::npos)
        << message;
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
        Address address{};
        std::string message;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(address, message, kShortLimitMs), BootEnvOutcome::timed_out);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(kShortLimitMs + 1000));
        EXPECT_NE(message.find(tool() + " did not finish within 500 ms; it was stopped\n"),
                  std::string::npos)
            << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        const pid_t left =
            static_cast<pid_t>(std::strtol(read_file(pid_file).c_str(), nullptr, 10));
        ASSERT_GT(left, 0);
        if (c.escapes) {
            ::kill(left, SIGKILL);
            continue;
        }
        // Killed with its group; reaped by whoever inherited it.
        for (int i = 0; i < 100 && running(left); ++i) {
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
    std::string message;
    EXPECT_EQ(run(address, message), BootEnvOutcome::refused);
    EXPECT_NE(message.find("it is owned by uid 65534, not by root or uid 0"), std::string::npos)
        << message;
    EXPECT_FALSE(path_exists(marker)) << "a tool of another user was run";
}

// Both files must be there. Only "no such file" means absent without a word:
// a name that cannot be looked at for another reason is told.
TEST(FwEnvAvailable, NeedsBothFiles) {
    enum What { absent, file, loop, under_file };
    struct PresenceCase {
        const char* name;
        What printer;
        What config;
        bool available;
        const char* message;  // the one line on stderr; nullptr: none
    };
    const PresenceCase cases[] = {
        {"neither", absent, absent, false, nullptr},
        {"printer only", file, absent, false, nullptr},
        {"settings only", absent, file, false, nullptr},
        {"both", file, file, true, nullptr},
        {"printer below a file", under_file, file, false, nullptr},
        {"printer a loop of links", loop, file, false,
         "fw_printenv cannot be looked at: Too many levels of symbolic links\n"},
        {"settings a loop of links", file, loop, false,
         "fw_env.config cannot be looked at: Too many levels of symbolic links\n"},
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
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fw_env_available(paths), c.available);
        const std::string message = ::testing::internal::GetCapturedStderr();
        if (c.message == nullptr) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        }
    }
}

TEST(DeriveGatewayEui, FromTheBootEnvironmentOrNotAtAll) {
    ScratchDir dir;
    IdsyncPaths paths;
    paths.fw_printenv = dir.file("fw_printenv");
    paths.fw_env_config = dir.file("fw_env.config");
    paths.fw_printenv_timeout_ms = kTimeoutMs;
    paths.eth_interface = "nosuchif0";
    ASSERT_TRUE(write_file(paths.fw_env_config, "/dev/mtd1 0x0 0x1000\n"));
    ASSERT_TRUE(write_file(paths.fw_printenv, "#!/bin/sh\necho ethaddr=02:1a:2b:3c:4d:5e\n", 0755));
    char text[kEuiTextSize];
    EXPECT_EQ(derive_gateway_eui(paths, text), EuiSource::boot_env);
    EXPECT_STREQ(text, "021A2BFFFE3C4D5E");

    // An all-zero boot address is no address, nor is output without an
    // ethaddr line (a corrupted environment): one line says so, the interface
    // is asked, and neither a missing interface nor loopback's all-zero
    // address will do.
    for (const char* script : {"echo ethaddr=0:0:0:0:0:0", "echo bootdelay=3"}) {
        ASSERT_TRUE(
            write_file(paths.fw_printenv, "#!/bin/sh\n" + std::string(script) + "\n", 0755));
        for (const char* interface : {"nosuchif0", "lo"}) {
            SCOPED_TRACE(std::string(script) + ", " + interface);
            paths.eth_interface = interface;
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(derive_gateway_eui(paths, text), EuiSource::none);
            const std::string message = ::testing::internal::GetCapturedStderr();
            EXPECT_STREQ(text, "");
            const std::string first_line = message.substr(0, message.find('\n') + 1);
            EXPECT_NE(first_line.find("no usable ethaddr from " + paths.fw_printenv +
                                      "; the address of " + interface + " is used\n"),
                      std::string::npos)
                << message;
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2) << message;
        }
    }
}

TEST(InterfaceAddressKind, RandomOnlyWhenTheKernelSaysSo) {
    ScratchDir sysfs;
    ASSERT_EQ(::mkdir(sysfs.file("eth0").c_str(), 0755), 0);
    const std::string file = sysfs.file("eth0/addr_assign_type");
    struct TypeCase {
        const char* content;  // nullptr: no addr_assign_type file; "/": a folder there
        AddressKind kind;
    };
    const TypeCase cases[] = {
        {"1\n", AddressKind::random},        {"1", AddressKind::random},
        {"0\n", AddressKind::lasting},       {"2\n", AddressKind::lasting},
        {"3\n", AddressKind::lasting},       {"11\n", AddressKind::lasting},
        {nullptr, AddressKind::lasting},     {"/", AddressKind::unreadable},
        {"", AddressKind::not_a_number},     {"\n", AddressKind::not_a_number},
        {"x1\n", AddressKind::not_a_number}, {"1 \n", AddressKind::not_a_number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        remove_tree(file);
        if (c.content != nullptr && std::string(c.content) == "/") {
            ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
        } else if (c.content != nullptr) {
            ASSERT_TRUE(write_file(file, c.content));
        }
        EXPECT_EQ(interface_address_kind(sysfs.path(), "eth0"), c.kind);
    }
}

TEST(FormatEui, InsertsFffeAndKeepsEveryBit) {
    char text[kEuiTextSize];
    format_eui({0x03, 0xA0, 0x0B, 0xFF, 0x00, 0x01}, text);
    EXPECT_STREQ(text, "03A00BFFFEFF0001");
}

}  // namespace
