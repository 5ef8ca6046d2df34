// Fault and abuse tests of the installed nodelist-upload, each inside its own
// private mount and network namespace: a network server that is down, hangs
// up, is slow, fills up or refuses the password; an error record folder that
// is full or read-only, or a record path planted by another user; node lists
// with injected JSON, NUL bytes, invalid UTF-8, a 1 MB line, or that cannot
// be read. Every case checks the exit status, the error record and what the
// server stored, and that the run never counts a device as registered that
// the server did not store.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"

#include "gateway_settings.h"
#include "namespace.h"
#include "netserver.h"
#include "process.h"
#include "scratch_dir.h"
#include "scripted_http_server.h"
#include "upload_sandbox.h"

namespace {

using namespace std::string_literals;
using namespace upload_test;

// "(N devices registered before it)" as the program reports it; -1 if absent.
int reported_registered(const std::string& err) {
    const auto at = err.rfind(" registered before it)");
    if (at == std::string::npos) {
        return -1;
    }
    const auto open = err.rfind('(', at);
    return open == std::string::npos
               ? -1
               : static_cast<int>(std::strtol(err.c_str() + open + 1, nullptr, 10));
}

// Where the tests ask for the failing lines.
constexpr char kFailed[] = "/opt/failed.csv";

class UploadFaults : public upload_test::UploadSandbox {
protected:
    // The server's stored ABP devices, by DevAddr, in the order stored.
    std::vector<std::string> stored_devaddrs() {
        std::vector<std::string> out;
        for (const auto& device : get_json("/api/nodes")) {
            out.push_back(device["devaddr"]);
        }
        return out;
    }

    // The run reported as registered exactly the devices that the server
    // came to hold during it (it held `before` when the run began).
    void expect_reported_matches_stored(const ProcessResult& r, std::size_t before = 0) {
        if (!server_running_) {
            EXPECT_EQ(reported_registered(r.err), 0) << r.err;
            return;
        }
        const auto stored = static_cast<int>(get_json("/api/nodes").size() - before);
        EXPECT_EQ(reported_registered(r.err), stored) << r.err;
    }

    // The authenticated POSTs the server saw, as (DevAddr, status). libcurl
    // sends a request once more when the kept-alive connection it went out on
    // turns out to be closed; such a repeat of the same device is folded in.
    std::vector<std::pair<std::string, int>> requests_seen() {
        std::vector<std::pair<std::string, int>> seen;
        for (const auto& request : get_json("/api/requests")) {
            // A request without a body (libcurl's first, unchallenged one) shows as "".
            const auto body =
                nlohmann::json::parse(request["body"].get<std::string>(), nullptr, false);
            const std::string devaddr_sent = body.is_object() ? body.value("devaddr", "") : "";
            std::pair<std::string, int> entry{devaddr_sent, request["status"]};
            if (seen.empty() || seen.back() != entry) {
                seen.push_back(entry);
            }
        }
        return seen;
    }
};

TEST_F(UploadFaults, ServerFaultsFailTheLineAndNothingUnstoredCountsAsRegistered) {
    struct Case {
        const char* name;
        bool server = true;
        NetServerOptions options{};
        std::vector<std::string> args{};  // options of the run
        int devices = 0;                  // ABP lines 1..devices in the list
        int exit_code = 0;
        std::string record{};               // "" : none written
        std::string err_part{};             // a piece of standard error
        std::vector<std::string> stored{};  // DevAddrs the server holds afterwards
        std::vector<std::pair<std::string, int>> requests{};  // see requests_seen()
        int err_lines = 1;                                    // lines on standard error
        std::optional<std::string> failed{};                  // the --failed file's content
    };
    const auto sent = [](int n, int status) { return std::pair{devaddr(n), status}; };
    const std::vector<Case> cases = {
        {.name = "server not listening",
         .server = false,
         .devices = 2,
         .exit_code = 255,
         .record = form_c(1, devaddr(1), abp(1)),
         .err_part = "line 1: network server unreachable: "},
        {.name = "server not listening stops a run that keeps going, naming the lines not tried",
         .server = false,
         .args = {"--keep-going", "--failed", kFailed},
         .devices = 3,
         .exit_code = 255,
         .record = form_c(1, devaddr(1), abp(1)),
         .err_part = "0 devices registered, 1 line failed, 2 lines not tried (from line 2)\n",
         .err_lines = 2,
         .failed = abp_lines(3)},
        {.name = "connection closed before the answer",
         .options = {.close_without_answer = true},
         .devices = 2,
         .exit_code = 255,
         .record = form_c(1, devaddr(1), abp(1)),
         .err_part = "line 1: network server unreachable: ",
         .requests = {sent(1, 0)}},
        {.name = "answers slower than usual",
         .options = {.delay_ms = 1000},
         .devices = 2,
         .exit_code = 0,
         .stored = {devaddr(1), devaddr(2)},
         .requests = {sent(1, 204), sent(2, 204)}},
        {.name = "a server that never challenges gets each body after libcurl's first request",
         .options = {.fixed_status = 204, .no_challenge = true},
         .devices = 2,
         .exit_code = 0,
         .requests = {{"", 204}, sent(1, 204), {"", 204}, sent(2, 204)},
         .err_lines = 0},
        {.name = "a server that never challenges refuses libcurl's first request, without the body",
         .options = {.fixed_status = 400, .no_challenge = true},
         .devices = 2,
         .exit_code = 255,
         .record = form_b(1, devaddr(1), abp(1)),
         .err_part = "line 1: the network server refused the first request, before the device "
                     "was sent, with status 400 (0 devices registered before it)\n",
         .requests = {{"", 400}}},
        {.name = "no answer within --timeout",
         .options = {.delay_ms = 3000},
         .args = {"--timeout", "1"},
         .devices = 2,
         .exit_code = 255,
         .record = form_c(1, devaddr(1), abp(1)),
         .err_part = "line 1: network server unreachable: timed out: nothing received for 1 s"},
        {.name = "node table full at device 3",
         .options = {.capacity = 2},
         .devices = 5,
         .exit_code = 255,
         .record = form_b(3, devaddr(3), abp(3)),
         .err_part = "line 3: the network server refused the device with status 500: the device "
                     "table is full (2 devices",
         .stored = {devaddr(1), devaddr(2)},
         .requests = {sent(1, 204), sent(2, 204), sent(3, 500)}},
        {.name = "wrong password",
         .options = {.password = "not-the-settings-one"},
         .devices = 2,
         .exit_code = 255,
         .record = form_b(1, devaddr(1), abp(1)),
         .err_part = "line 1: the network server refused the device with status 401: "
                     "authentication required (0 devices "
                     "registered before it); check LORA_LRNTS_USERNAME and LORA_LRNTS_PASSWORD in "
                     "/opt/lora/etc/settings\n"},
        {.name = "wrong password stops a run that keeps going",
         .options = {.password = "not-the-settings-one"},
         .args = {"--keep-going", "--failed", kFailed},
         .devices = 3,
         .exit_code = 255,
         .record = form_b(1, devaddr(1), abp(1)),
         .err_part = "0 devices registered, 1 line failed, 2 lines not tried (from line 2)\n",
         .err_lines = 2,
         .failed = abp_lines(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        server_running_ = false;
        ::unlink(gw_settings::error_record);
        ::unlink(kFailed);
        if (c.server) {
            start_server(c.options);
        }
        const ProcessResult r = upload(abp_lines(c.devices), c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.record.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(path_exists(gw_settings::error_record));
        } else {
            EXPECT_EQ(read_file(gw_settings::error_record), c.record);
            EXPECT_NE(r.err.find("nodelist-upload: " + c.err_part), std::string::npos) << r.err;
            EXPECT_EQ(lines_in(r.err), c.err_lines) << r.err;
            expect_reported_matches_stored(r);
        }
        EXPECT_EQ(path_exists(kFailed), c.failed.has_value());
        if (c.failed) {
            EXPECT_EQ(read_file(kFailed), *c.failed);
        }
        if (!c.server) {
            continue;
        }
        EXPECT_EQ(stored_devaddrs(), c.stored);
        EXPECT_EQ(requests_seen(), c.requests) << "a line after the failing one was sent";
    }
}

// The record cannot be written: the line still fails, one more line on
// standard error says why, and no temporary file is left in the folder.
TEST_F(UploadFaults, RecordFolderFullOrReadOnly) {
    start_server({.capacity = 1});
    // A tiny tmpfs over /tmp, filled to the last byte.
    ASSERT_EQ(mount_tmpfs("/tmp", "size=4k,mode=1777"), "");
    {
        const int fd = ::open("/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    const struct {
        const char* name;
        unsigned long remount_flags;
        std::string reason;
    } cases[] = {
        {.name = "folder full", .remount_flags = 0, .reason = "No space left on device"},
        {.name = "folder read-only",
         .remount_flags = MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
         .reason = "Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remount_flags != 0) {
            ASSERT_EQ(::mount(nullptr, "/tmp", nullptr, c.remount_flags, "size=4k"), 0);
        }
        // The first device fills the stand-in's table (or replaces itself
        // there); the second is refused.
        const ProcessResult r = upload(abp(1) + "\n" + abp(100) + "\n");
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err,
                  "nodelist-upload: line 2: the network server refused the device with status "
                  "500: the device table is full (1 device registered before it)\n"
                  "nodelist-upload: cannot write the error record /tmp/uploaderror: " +
                      c.reason + "\n");
        EXPECT_FALSE(path_exists(gw_settings::error_record));
        EXPECT_EQ(read_file("/tmp/filler").size(), 4096u);
        EXPECT_EQ(list_dir("/tmp"), std::set<std::string>{"filler"})
            << "a temporary record was left behind";
        EXPECT_EQ(stored_devaddrs(), std::vector<std::string>{devaddr(1)});
    }
}

// Another user's file at the record path, or a hard link to one: replaced by a
// new private file of ours, never written through (which would hand the
// planter the device keys, or overwrite their file).
TEST_F(UploadFaults, FileOfAnotherUserAtTheRecordPathIsReplaced) {
    if (!running_as_real_root()) {
        GTEST_SKIP() << "giving a file to another user needs root of the machine";
    }
    start_server();
    const std::string line = "ABP,2601F2A,p,a," + kNwkSKey + "," + kAppSKey;
    for (const bool hard_link : {false, true}) {
        SCOPED_TRACE(hard_link ? "hard link to another user's file" : "another user's file");
        ::unlink(gw_settings::error_record);
        const std::string planted = hard_link ? "/tmp/their-file" : gw_settings::error_record;
        ASSERT_TRUE(write_file(planted, "theirs\n", 0666));
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        if (hard_link) {
            ASSERT_EQ(::link(planted.c_str(), gw_settings::error_record), 0);
        }
        const ProcessResult r = upload(line + "\n");
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(read_file(gw_settings::error_record), form_b(1, "2601F2A", line));
        struct stat st {};
        ASSERT_EQ(::lstat(gw_settings::error_record, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        if (hard_link) {
            EXPECT_EQ(read_file(planted), "theirs\n");
        }
    }
}

// Fields cannot hold commas, so an injection closes the object and opens
// another, or ends a field in a backslash to swallow the quote after it.
TEST_F(UploadFaults, FieldsThatInjectJsonAreStoredAsTheyStand) {
    start_server();
    const std::string profile = R"(x"}{"devaddr":"00000000)";
    const std::string appargs = R"(port=2\)";
    const ProcessResult r = upload("ABP," + devaddr(1) + "," + profile + "," + appargs + "," +
                                   kNwkSKey + "," + kAppSKey + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(path_exists(gw_settings::error_record));
    const nlohmann::json expected = {{"devaddr", devaddr(1)},
                                     {"profile", profile},
                                     {"appargs", appargs},
                                     {"nwkskey", kNwkSKey},
                                     {"appskey", kAppSKey}};
    EXPECT_EQ(get_json("/api/nodes"), nlohmann::json::array({expected}));
}

TEST_F(UploadFaults, OddBytesInTheNodeList) {
    start_server();
    const std::string nul_appargs = "ABP," + devaddr(1) + ",p,a\0b,"s + kNwkSKey + "," + kAppSKey;
    const std::string nul_key = "ABP,2601\0F2A,p,a,"s + kNwkSKey + "," + kAppSKey;
    const std::string bad_utf8 = abp(2, "caf\xC3\xA9-\xFF\xFE");
    const std::string long_line(1 << 20, 'A');
    const std::string kUtf8Warning =
        "profile is not valid UTF-8 (byte 7): it is sent as it stands, and the network server "
        "may refuse it\n";
    const struct {
        const char* name;
        std::string list;
        int exit_code;
        std::string record{};             // "" : none written
        std::vector<std::string> stored;  // after this case, all cases so far
        int requests;                     // authenticated POSTs so far
        std::string warning{};            // the warning line ahead of the failure; "": none
    } cases[] = {
        {.name = "NUL byte in appargs arrives as \\u0000",
         .list = nul_appargs + "\n",
         .exit_code = 0,
         .stored = {devaddr(1)},
         .requests = 1},
        {.name = "NUL byte in the DevAddr",
         .list = nul_key + "\n" + abp(9) + "\n",
         .exit_code = 255,
         .record = form_b(1, "2601\0F2A"s, nul_key),
         .stored = {devaddr(1)},
         .requests = 1},
        {.name = "invalid UTF-8 in the profile is refused by the server",
         .list = bad_utf8 + "\n" + abp(3) + "\n",
         .exit_code = 255,
         .record = form_b(1, devaddr(2), bad_utf8),
         .stored = {devaddr(1)},
         .requests = 2,
         .warning = kUtf8Warning},
        {.name = "1 MB line without a newline",
         .list = abp(4) + "\n" + long_line,
         .exit_code = 255,
         .record = "Error : Line 2 - format error\n" + long_line.substr(0, 511) + "\n\n",
         .stored = {devaddr(1), devaddr(4)},
         .requests = 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(gw_settings::error_record);
        const std::size_t before = get_json("/api/nodes").size();
        const ProcessResult r = upload(c.list);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.record.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(path_exists(gw_settings::error_record));
        } else {
            EXPECT_TRUE(read_file(gw_settings::error_record) == c.record)
                << read_file(gw_settings::error_record).substr(0, 200);
            EXPECT_EQ(lines_in(r.err), c.warning.empty() ? 1 : 2) << r.err;
            EXPECT_EQ(r.err.rfind("nodelist-upload: warning: line 1: " + c.warning, 0),
                      c.warning.empty() ? std::string::npos : 0)
                << r.err;
            expect_reported_matches_stored(r, before);
        }
        EXPECT_EQ(stored_devaddrs(), c.stored);
        EXPECT_EQ(get_json("/api/requests").size(), static_cast<size_t>(c.requests));
    }
    const auto nodes = get_json("/api/nodes");
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes[0]["appargs"], "a\0b"s);
    const auto requests = get_json("/api/requests");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["status"], 400);
    EXPECT_NE(requests[1]["body_hex"].get<std::string>().find("fffe"), std::string::npos)
        << "the invalid bytes were not sent as they stand";
    // --check tells it too, and the line counts as good.
    ASSERT_TRUE(write_file(kList, bad_utf8 + "\n"));
    const ProcessResult checked = run_process({program(), "--check", kList});
    EXPECT_EQ(checked.exit_code, 0);
    EXPECT_EQ(checked.err, "nodelist-upload: warning: line 1: " + kUtf8Warning +
                               "nodelist-upload: 1 line checked, 0 bad\n");
}

// A node list that cannot be read: a folder, or a file this user may not open
// (run as nobody: root may open anything).
TEST_F(UploadFaults, NodeListThatCannotBeRead) {
    start_server();
    ASSERT_TRUE(write_file(kList, abp_lines(1), 0600));
    ASSERT_EQ(::mkdir("/opt/folder.csv", 0755), 0);
    ProcessResult r = run_process({program(), "/opt/folder.csv"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "Error reading file: Is a directory\n");

    if (!running_as_real_root()) {
        GTEST_SKIP() << "running as another user (nobody) needs root of the machine";
    }
    // setpriv starts the program itself: through the emulator where there is one.
    std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
    for (const auto& word : command_for({program(), kList})) {
        as_nobody.push_back(word);
    }
    r = run_process(as_nobody);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error opening file: Permission denied\n");
    EXPECT_FALSE(path_exists(gw_settings::error_record));
    EXPECT_EQ(get_json("/api/requests").size(), 0u);
}

// Runs `argv` with its standard error on a pipe whose reading end is already
// closed (as when the reader of `nodelist-upload ... 2>&1 | head -1` has
// gone), with SIGPIPE at its default action (run_process sees to that). A
// shell hands the pipe on as descriptor 2 and then becomes the program.
ProcessResult run_with_closed_stderr(const std::vector<std::string>& argv) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return {};
    }
    UniqueFd reading(ends[0]);
    const UniqueFd writing(ends[1]);
    reading.reset();
    std::vector<std::string> shell = {"/bin/sh", "-c",
                                      R"(exec "$0" "$@" 2>&)" + std::to_string(writing.get())};
    for (const auto& word : command_for(argv)) {
        shell.push_back(word);
    }
    return run_process(shell);
}

// Nobody is left to read standard error: the run does its work and exits
// with its own status, whatever it could not print.
TEST_F(UploadFaults, ClosedStandardErrorKeepsTheExitStatus) {
    start_server();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string list;
        int exit_code;
        std::string record;  // "" : none
    } cases[] = {
        {"no file: the usage cannot be shown", {}, "", 255, ""},
        {"failing line", {kList}, abp(1) + "\nOTAA\n", 255, form_a(2, "OTAA")},
        {"keep going and its summary",
         {"--keep-going", kList},
         "OTAA\n" + abp(2) + "\n",
         255,
         form_a(1, "OTAA")},
        {"check", {"--check", kList}, abp(3) + "\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(gw_settings::error_record);
        ASSERT_TRUE(write_file(kList, c.list));
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_with_closed_stderr(argv);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.signal, 0) << "killed by a signal";
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, "") << "standard error reached the test";
        if (c.record.empty()) {
            EXPECT_FALSE(path_exists(gw_settings::error_record));
        } else {
            EXPECT_EQ(read_file(gw_settings::error_record), c.record);
        }
    }
    EXPECT_EQ(stored_devaddrs(), (std::vector<std::string>{devaddr(1), devaddr(2)}));
}

// Holds the server's answer to one device until the test lets it go, so
// that the request stays in flight for as long as the test needs.
class AnswerGate {
public:
    // On the server's thread: tells that the device arrived, then waits to be
    // let go (at most a minute, so that a failing test still ends).
    void hold() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    }
    // True once the device has arrived, waiting at most a minute.
    bool wait_arrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return arrived_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

// SIGINT, SIGTERM or SIGHUP while a device is being sent: the request in
// flight is aborted, the run says where it stopped, that the server may have
// stored that device and how many went through, writes no record and no list
// of failed lines, and ends by the same signal (a shell sees 128 plus its
// number). The server holds its answer to device 3 until the run has ended,
// so the signal comes while that request is in flight.
TEST_F(UploadFaults, StopSignalEndsTheRun) {
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    constexpr int kHeld = 3;  // the device whose answer waits until the run ended
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = "OTAA\n";  // a failing line, kept going past
        for (int n = 1; n <= 40; ++n) {
            list += abp(n) + "\n";
        }
        ASSERT_TRUE(write_file(kList, list));
        ::unlink("/opt/err.txt");
        AnswerGate gate;
        ScriptedHttpServer server;
        ASSERT_EQ(server.start(
                      [&gate](int device, const ScriptedRequest&) {
                          if (device == kHeld) {
                              gate.hold();
                          }
                          return ScriptedReaction{};
                      },
                      gw_settings::api_port),
                  "");
        BackgroundProcess run;
        ASSERT_TRUE(run.start({program(), "--keep-going", "--failed", "/opt/failed.csv", kList},
                              "/opt/err.txt"));
        ASSERT_TRUE(gate.wait_arrived()) << "device " << kHeld << " never reached the server";
        const int status = run.stop(c.signal);
        // What the server holds while its answer to device 3 is still held.
        const std::vector<std::string> stored = server.stored();
        gate.release();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        ASSERT_EQ(stored.size(), static_cast<std::size_t>(kHeld - 1));
        for (int n = 1; n < kHeld; ++n) {
            EXPECT_NE(stored[n - 1].find(devaddr(n)), std::string::npos) << stored[n - 1];
        }
        const std::string err = read_file("/opt/err.txt");
        const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
        EXPECT_EQ(last, "nodelist-upload: interrupted at line " + std::to_string(kHeld + 1) +
                            " while its device was being sent; the network server may have "
                            "stored it (" +
                            std::to_string(kHeld - 1) + " devices registered)\n")
            << err;
        EXPECT_EQ(lines_in(err), 2) << err;
        EXPECT_FALSE(path_exists(gw_settings::error_record));
        EXPECT_FALSE(path_exists("/opt/failed.csv"));
        EXPECT_EQ(list_dir("/opt"), (std::set<std::string>{"err.txt", "lora", "nodes.csv"}));
    }
}

// --failed naming standard output, a descriptor, a device or a FIFO: the
// failing lines are written through it, and it is left as it was. In /tmp a
// link to a special file, and another user's FIFO, are refused before
// anything is sent: either would hand the device keys to whoever planted it.
TEST_F(UploadFaults, FailedFileThatIsNotARegularFile) {
    if (!running_as_real_root()) {
        GTEST_SKIP() << "a device node of the test's own and a FIFO of another user need root";
    }
    // A /dev of the test's own, so that a fault replaces no device of the machine.
    ASSERT_EQ(::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755"), 0);
    ASSERT_EQ(::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9)), 0);
    for (const auto& [link, target] :
         {std::pair{"/dev/fd", "/proc/self/fd"}, std::pair{"/dev/stdout", "/proc/self/fd/1"},
          std::pair{"/dev/stderr", "/proc/self/fd/2"}}) {
        ASSERT_EQ(::symlink(target, link), 0) << link;
    }
    ASSERT_EQ(::mkfifo("/tmp/fifo", 0600), 0);
    const UniqueFd fifo_reader(::open("/tmp/fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(::mkfifo("/tmp/their-fifo", 0666), 0);
    ASSERT_EQ(::chown("/tmp/their-fifo", 65534, 65534), 0);
    // So that a wrongly accepted FIFO fails the case instead of hanging it.
    const UniqueFd their_reader(::open("/tmp/their-fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(::symlink("/dev/null", "/tmp/link-to-null"), 0);
    start_server();

    const std::string refused = " in a folder that other users can write: refused\n";
    const struct {
        const char* path;
        int exit_code = 255;
        std::string out{};
        std::string err_start{};  // "": the run's own lines
        mode_t type = 0;          // what is at the path afterwards; 0: not looked at
    } cases[] = {
        {.path = "/dev/null", .type = S_IFCHR},
        {.path = "-", .out = "OTAA\n"},
        {.path = "/dev/stdout", .out = "OTAA\n", .type = S_IFLNK},
        {.path = "/dev/fd/1", .out = "OTAA\n"},
        {.path = "/dev/stderr", .err_start = "OTAA\n", .type = S_IFLNK},
        {.path = "/tmp/fifo", .type = S_IFIFO},
        {.path = "/tmp/link-to-null",
         .exit_code = 2,
         .err_start = "nodelist-upload: --failed /tmp/link-to-null is a symbolic link to a "
                      "character device" +
                      refused,
         .type = S_IFLNK},
        {.path = "/tmp/their-fifo",
         .exit_code = 2,
         .err_start =
             "nodelist-upload: --failed /tmp/their-fifo is a FIFO of another user" + refused,
         .type = S_IFIFO},
    };
    const std::string run_err =
        "nodelist-upload: line 2: DevEUI is missing (1 device registered before it)\n"
        "nodelist-upload: 2 devices registered, 1 line failed\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ::unlink(gw_settings::error_record);
        const std::size_t requests = get_json("/api/requests").size();
        const ProcessResult r =
            upload(abp(1) + "\nOTAA\n" + abp(2) + "\n", {"--keep-going", "--failed", c.path});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.exit_code == 2) {
            EXPECT_EQ(r.err, c.err_start);
            EXPECT_EQ(get_json("/api/requests").size(), requests) << "a request was sent";
            EXPECT_FALSE(path_exists(gw_settings::error_record));
        } else {
            EXPECT_EQ(r.err, c.err_start + run_err);
            EXPECT_EQ(read_file(gw_settings::error_record), form_a(2, "OTAA"));
        }
        struct stat st {};
        if (c.type != 0) {
            ASSERT_EQ(::lstat(c.path, &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        }
    }
    EXPECT_EQ(read_file("/dev/null"), "");
    std::string from_fifo;
    char chunk[256];
    for (ssize_t n; (n = ::read(fifo_reader.get(), chunk, sizeof chunk)) > 0;) {
        from_fifo.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(from_fifo, "OTAA\n");
    std::set<std::string> in_tmp = list_dir("/tmp");
    std::erase_if(in_tmp, [](const std::string& name) { return name.starts_with("gwtest."); });
    EXPECT_EQ(in_tmp, (std::set<std::string>{"fifo", "link-to-null", "their-fifo"}))
        << "a temporary file was left behind";
}

// A --failed FIFO that nobody reads yet: the run waits for its reader before
// anything is sent, and a stop signal ends that wait.
TEST_F(UploadFaults, StopSignalWhileTheFailedFifoHasNoReader) {
    start_server();
    ASSERT_TRUE(write_file(kList, abp_lines(2)));
    const std::string fifo = "/opt/failed.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess run;
    ASSERT_TRUE(run.start({program(), "--failed", fifo, kList}, "/opt/err.txt"));
    // Until the program holds the node list open: the FIFO comes next, and
    // the signal handlers are in place by then.
    const std::string fds = "/proc/" + std::to_string(run.pid()) + "/fd/";
    bool list_open = false;
    for (int waited = 0; !list_open && waited < 1200; ++waited) {  // a minute at most
        for (const auto& name : list_dir(fds)) {
            char target[256] = {};
            const std::string link = fds + name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            list_open = list_open || (n > 0 && std::string_view(target) == kList);
        }
        if (!list_open) {
            ::usleep(50000);
        }
    }
    ASSERT_TRUE(list_open) << "the program never opened the node list";
    const int status = run.stop(SIGINT);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(read_file("/opt/err.txt"),
              "nodelist-upload: interrupted while waiting for a reader of " + fifo + "\n");
    EXPECT_EQ(get_json("/api/requests").size(), 0u);
    EXPECT_FALSE(path_exists(gw_settings::error_record));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A carriage return last in what a FIFO has given so far ends its line at
// once; the newline that then comes first still belongs to that line's end,
// and the --failed copy of the line ends in both, as the line did.
TEST_F(UploadFaults, NewlineThatComesAfterTheLineWasHandledReachesTheFailedCopy) {
    const std::string fifo = "/opt/nodes.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess run;
    ASSERT_TRUE(
        run.start({program(), "--check", "--keep-going", "--failed", "/opt/failed.txt", fifo},
                  "/opt/err.txt"));
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    const auto send = [&writer](std::string_view text) {
        return ::write(writer.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(send("OTAA\r"));
    // The line is told about once it has been handled, before anything more
    // is there to read.
    bool told = false;
    for (int waited = 0; !told && waited < 1200; ++waited) {  // a minute at most
        told = read_file("/opt/err.txt").find("line 1:") != std::string::npos;
        if (!told) {
            ::usleep(50000);
        }
    }
    ASSERT_TRUE(told) << "line 1 was held back";
    ASSERT_TRUE(send("\nABP\r\n" + abp(1) + "\nOTAA\r"));
    writer.reset();
    const int status = run.stop(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(read_file("/opt/failed.txt"), "OTAA\r\nABP\r\nOTAA\r");
    EXPECT_NE(read_file("/opt/err.txt").find("4 lines checked, 3 bad"), std::string::npos)
        << read_file("/opt/err.txt");
}

// What the settings file can do to the credentials: each case gets one
// warning line, and the run goes on with what could be read.
TEST_F(UploadFaults, SettingsThatCannotGiveTheCredentials) {
    const std::string settings = gw_settings::settings_file;
    const std::string password31 = "0123456789abcdefghijklmnopqrstu";
    const std::string refused =
        "nodelist-upload: line 1: the network server refused the device with status 401: "
        "authentication required (0 "
        "devices registered before it); check LORA_LRNTS_USERNAME and LORA_LRNTS_PASSWORD in " +
        settings + "\n";
    const std::string empty = ": the API user name and password are empty\n";
    const struct {
        const char* name;
        std::string content;  // the file's text; "" for the special files below
        const char* special;  // "missing", "fifo", "/dev/zero"
        int exit_code;
        std::string err;
    } cases[] = {
        {"missing file", "", "missing", 255,
         "nodelist-upload: warning: cannot read the settings file " + settings +
             " (No such file or directory)" + empty + refused},
        {"endless device", "", "/dev/zero", 255,
         "nodelist-upload: warning: the settings file " + settings + " is not a regular file" +
             empty + refused},
        {"FIFO that nobody writes", "", "fifo", 255,
         "nodelist-upload: warning: the settings file " + settings + " is not a regular file" +
             empty + refused},
        {"no password", "LORA_LRNTS_USERNAME=admin\n", nullptr, 255,
         "nodelist-upload: warning: no value for LORA_LRNTS_PASSWORD in " + settings +
             ": sent empty\n" + refused},
        {"neither key", "OTHER=1\nLORA_LRNTS_PASSWORD=\n", nullptr, 255,
         "nodelist-upload: warning: no value for LORA_LRNTS_USERNAME and LORA_LRNTS_PASSWORD in " +
             settings + ": sent empty\n" + refused},
        {"password longer than 31 characters is cut",
         "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=" + password31 + "vwxyz\n", nullptr, 0,
         "nodelist-upload: warning: LORA_LRNTS_PASSWORD in " + settings +
             " is longer than 31 characters: only its first 31 are used\n"},
        {"password on a line too long for the settings reader",
         "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=" + std::string(5000, 'p') + "\n", nullptr,
         255,
         "nodelist-upload: warning: the line of LORA_LRNTS_PASSWORD in " + settings +
             " is too long to be read (5020 characters): sent empty\n" + refused},
        {"NUL byte in the password",
         "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=0123\0"s + password31.substr(5) + "\n",
         nullptr, 255,
         "nodelist-upload: warning: LORA_LRNTS_PASSWORD in " + settings +
             " holds a NUL byte: only the 4 characters before it are sent\n" + refused},
        {"a huge line before the keys is skipped",
         "NOTE=" + std::string(1 << 20, 'n') +
             "\nLORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=" + password31 + "\n",
         nullptr, 0, ""},
    };
    start_server({.password = password31});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(settings.c_str());
        ::unlink(gw_settings::error_record);
        const std::string special = c.special != nullptr ? c.special : "";
        if (special == "fifo") {
            ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
        } else if (special.starts_with("/")) {
            ASSERT_EQ(::symlink(c.special, settings.c_str()), 0);
        } else if (special.empty()) {
            ASSERT_TRUE(write_file(settings, c.content, 0600));
        }
        const ProcessResult r = upload(abp(1) + "\n");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(r.timed_out);
    }
    EXPECT_EQ(stored_devaddrs(), std::vector<std::string>{devaddr(1)});
}

// A settings file that is there but cannot be read (run as nobody: root
// reads anything): the run stops before the first request, says why in one
// line, and leaves an earlier run's record alone.
TEST_F(UploadFaults, SettingsFileThatCannotBeRead) {
    if (!running_as_real_root()) {
        GTEST_SKIP() << "running as another user (nobody) needs root of the machine";
    }
    start_server();
    ASSERT_TRUE(write_file(kList, abp_lines(2), 0644));
    ASSERT_TRUE(write_file(gw_settings::error_record, "an earlier run's record\n", 0666));
    std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
    for (const auto& word : command_for({program(), kList})) {
        as_nobody.push_back(word);
    }
    const ProcessResult r = run_process(as_nobody);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nodelist-upload: cannot read the settings file " +
                         std::string(gw_settings::settings_file) +
                         ": Permission denied (nodelist-upload is normally run as root)\n");
    EXPECT_EQ(read_file(gw_settings::error_record), "an earlier run's record\n");
    EXPECT_EQ(server_.log().find("POST"), std::string::npos) << server_.log();
}

// Line numbers do not wrap at 32 bits (the count itself is tested past 2^31
// below the program, where it costs nothing): a line number past 2^32 on
// the command line reaches the message as it stands.
TEST_F(UploadFaults, LineNumbersPast32Bits) {
    ASSERT_TRUE(write_file(kList, "OTAA\n"));
    const ProcessResult r = run_process({program(), "--from-line", "4294967297", kList});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err,
              "nodelist-upload: warning: --from-line 4294967297 is past the end of /opt/nodes.csv "
              "(1 line): nothing was sent\n");
    EXPECT_FALSE(path_exists(gw_settings::error_record));
}

}  // namespace
