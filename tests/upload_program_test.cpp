// The installed nodelist-upload run as a user would, inside private mount and
// network namespaces where the gateway's fixed paths and port are its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_settings.h"
#include "namespace.h"
#include "netserver.h"
#include "process.h"
#include "scratch_dir.h"
#include "test_paths.h"
#include "upload_sandbox.h"

namespace {

using namespace upload_test;

// Every test gets the gateway's folders and loopback to itself.
class UploadProgram : public upload_test::UploadSandbox {};

// Both runs talk to the same server, which keeps its devices between them, so the counts after the
// second run include those of the first.
TEST_F(UploadProgram, ExampleListsGoThroughOrStopAtTheBadLine) {
    start_server();
    const std::string examples = build_path(std::string(test_paths::source_dir) + "/examples/");
    ProcessResult r = run_process({program(), examples + "nodes-good.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(get_json("/api/nodes").size(), 2u);
    EXPECT_EQ(get_json("/api/devices").size(), 2u);
    // A run in which no line fails must not create the error record.
    EXPECT_FALSE(path_exists(gw_settings::error_record));

    r = run_process({program(), examples + "nodes-bad.csv"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_in(r.err), 1) << r.err;
    // rfind with position 0 can match at the start alone, so this is a prefix test that leaves the
    // rest of the message open. The record is tested the same way below.
    EXPECT_EQ(r.err.rfind("nodelist-upload: line 2: DevAddr must be 8 hex digits", 0), 0u) << r.err;
    EXPECT_EQ(read_file(gw_settings::error_record).rfind("Error : Line 2 - Devaddr 26011F3 ", 0),
              0u);
    EXPECT_EQ(get_json("/api/nodes").size(), 3u);
    EXPECT_EQ(get_json("/api/devices").size(), 2u) << "the line after the bad one was sent";
}

// The server runs although no request is expected: without it, the absence of a POST in its log
// would prove nothing.
TEST_F(UploadProgram, MissingFileAndFolderFail) {
    start_server();
    ASSERT_EQ(mkdir("/tmp/folder", 0755), 0);
    // The two cases fail at different steps. Opening a missing file fails at once, while a folder
    // can be opened for reading and gives its error at the first read, hence "opening" in one
    // message and "reading" in the other.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {"missing file",
         {program(), "/tmp/missing.csv"},
         "Error opening file: No such file or directory\n"},
        {"folder", {program(), "/tmp/folder"}, "Error reading file: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run_process(c.argv);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(server_.log().find("POST"), std::string::npos) << server_.log();
    EXPECT_FALSE(path_exists(gw_settings::error_record));
}

// No node list, --help, --version and wrong options: nothing is read or sent.
TEST_F(UploadProgram, CommandLineWithoutARun) {
    start_server();
    const std::string usage = "usage: nodelist-upload [OPTION]... FILE\n";
    const std::string kTryHelp = "Try 'nodelist-upload --help' for more information.\n";
    // The expected texts are beginnings, so the help text can grow after its usage line without a
    // change here. A missing operand ends with 255 like a failed run, a wrong option with 2.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string out_start;  // what standard output begins with
        std::string err_start;  // what standard error begins with
    } cases[] = {
        {"no argument", {}, 255, "", "nodelist-upload: missing file operand\n" + kTryHelp},
        {"options but no file",
         {"--keep-going"},
         255,
         "",
         "nodelist-upload: missing file operand\n" + kTryHelp},
        {"help", {"--help", kList}, 0, usage, ""},
        {"version", {"-V"}, 0, "nodelist-upload " + std::string(gw_settings::version) + "\n", ""},
        {"unknown option",
         {"--dry-run", kList},
         2,
         "",
         "nodelist-upload: unrecognized option '--dry-run'\n" + kTryHelp},
        {"bad value",
         {kList, "--from-line", "first"},
         2,
         "",
         "nodelist-upload: --from-line needs a line number from 1, got 'first'\n" + kTryHelp},
        {"--failed naming the node list",
         {"--failed", kList, kList},
         2,
         "",
         "nodelist-upload: --failed /opt/nodes.csv is the node list itself\n"},
    };
    // The list is valid on purpose: if one of the cases that name it went on to a run, its devices
    // would be sent and the POST would show in the server's log.
    ASSERT_TRUE(write_file(kList, abp_lines(2)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << r.out;
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
        // An empty expected beginning matches whatever was printed, so the prefix comparisons
        // above cannot tell silence from output. These two lines require a stream to be empty
        // exactly when nothing is expected on it.
        EXPECT_EQ(r.out.empty(), c.out_start.empty()) << r.out;
        EXPECT_EQ(r.err.empty(), c.err_start.empty()) << r.err;
    }
    EXPECT_EQ(server_.log().find("POST"), std::string::npos) << server_.log();
    EXPECT_FALSE(path_exists(gw_settings::error_record));
}

// --check, --keep-going, --failed, --from-line and standard input, each run
// on a list of good and bad lines. A record from an earlier run is there at
// the start of each case.
TEST_F(UploadProgram, OptionsOfARun) {
    const std::string failed = "/opt/failed.csv";
    const std::string earlier = "an earlier run's record\n";
    // The DevAddr has 7 digits instead of 8, so the line is refused before anything is sent for
    // it.
    const std::string bad7 = "ABP,0000003,class-a,port=2," + kNwkSKey + "," + kAppSKey;
    const std::string too_long = abp(4, std::string(600, 'p'));
    // The AppEUI has 15 digits instead of 16. That is a warning and not an error: the check case
    // below counts this line among the 9 checked but not among the 3 bad.
    const std::string slip = "OTAA,0000000000000009,class-a,port=2,70B3D57ED000001," + kAppKey;
    // Lines 2, 4, 6 and 7 fail (7: the server holds 3 devices at most); line
    // 8 sends device 1 again, which the server takes again.
    const std::string mixed = abp(1) + "\nOTAA\r" + abp(2) + "\r\n" + bad7 + "\n" + abp(3) + "\n" +
                              too_long + "\n" + abp(5) + "\n" + abp(1) + "\n";
    const std::string mixed_record = form_a(2, "OTAA") + form_b(4, "0000003", bad7) +
                                     form_a(6, too_long.substr(0, 511)) +
                                     form_b(7, devaddr(5), abp(5));
    const std::string mixed_err =
        "nodelist-upload: line 2: DevEUI is missing (1 device registered before it)\n"
        "nodelist-upload: line 4: DevAddr must be 8 hex digits, got 7 characters (2 devices "
        "registered before it)\n"
        "nodelist-upload: line 6: the line is longer than 511 characters (3 devices registered "
        "before it)\n"
        "nodelist-upload: line 7: the network server refused the device with status 500: the "
        "device table is full (3 "
        "devices registered before it)\n"
        "nodelist-upload: 4 devices registered, 4 lines failed\n";
    // Sending device 1 a second time neither adds an entry nor changes the order of the stored
    // ones.
    const std::vector<std::string> first_three = {devaddr(1), devaddr(2), devaddr(3)};
    // A case names just the members that differ from these defaults, which describe a quiet
    // successful run. In `failed`, no value means that the file must not exist, while an empty
    // string means that it must exist and be empty.
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the list's path, or "-", is among them
        std::string list;
        int exit_code = 0;
        std::string err{};
        std::string record{};                 // "" : the earlier record stays
        std::optional<std::string> failed{};  // the --failed file's content
        std::vector<std::string> stored{};
        int requests = -1;  // authenticated POSTs; -1: not looked at
    };
    const std::vector<Case> cases = {
        {.name = "keep going past every kind of failing line",
         .args = {"--keep-going", "--failed", failed, kList},
         .list = mixed,
         .exit_code = 255,
         .err = mixed_err,
         .record = mixed_record,
         .failed = "OTAA\r" + bad7 + "\n" + too_long + "\n" + abp(5) + "\n",
         .stored = first_three},
        {.name = "keep going on standard input: a long line cannot be read again",
         .args = {"-k", "--failed=" + failed, "-"},
         .list = mixed,
         .exit_code = 255,
         .err = mixed_err.substr(0, mixed_err.find("nodelist-upload: line 7")) +
                "nodelist-upload: warning: line 6: " + failed +
                " holds only its first 512 characters (the input cannot be read again)\n" +
                mixed_err.substr(mixed_err.find("nodelist-upload: line 7")),
         .record = mixed_record,
         .failed = "OTAA\r" + bad7 + "\n" + too_long.substr(0, 512) + "\n" + abp(5) + "\n",
         .stored = first_three},
        {.name = "keep going, nothing fails: the failed list is empty",
         .args = {"--keep-going", "--failed", failed, kList},
         .list = abp_lines(2),
         .err = "nodelist-upload: 2 devices registered, 0 lines failed\n",
         .failed = "",
         .stored = {devaddr(1), devaddr(2)}},
        {.name = "the default run stops at the first failing line, also with --failed",
         .args = {"--failed", failed, kList},
         .list = mixed,
         .exit_code = 255,
         .err = mixed_err.substr(0, mixed_err.find('\n') + 1),
         .record = form_a(2, "OTAA"),
         .failed = "OTAA\r",
         .stored = {devaddr(1)}},
        {.name = "from the line after the failing one",
         .args = {"--from-line", "3", kList},
         .list = "OTAA\n\n" + abp(2) + "\n" + abp(3),
         .stored = {devaddr(2), devaddr(3)}},
        {.name = "operands after the node list are ignored, with a warning",
         .args = {kList, "/opt/more.csv", "x"},
         .list = abp_lines(2),
         .err = "nodelist-upload: warning: ignoring extra operands '/opt/more.csv' 'x': only one "
                "FILE is read\n",
         .stored = {devaddr(1), devaddr(2)}},
        {.name = "from a line past the end",
         .args = {"--from-line", "5", kList},
         .list = abp_lines(3) + "\n",
         .err = "nodelist-upload: warning: --from-line 5 is past the end of /opt/nodes.csv (4 "
                "lines): nothing was sent\n",
         .requests = 0},
        {.name = "check: every bad line, the warnings, the count; nothing sent",
         .args = {"--check", kList},
         .list = mixed + slip + "\n",
         .exit_code = 255,
         .err = "nodelist-upload: line 2: DevEUI is missing\n"
                "nodelist-upload: line 4: DevAddr must be 8 hex digits, got 7 characters\n"
                "nodelist-upload: line 6: the line is longer than 511 characters\n"
                "nodelist-upload: warning: line 9: AppEUI must be 16 hex digits, got 15 "
                "characters; it is left out of the request\n"
                "nodelist-upload: 9 lines checked, 3 bad\n",
         .requests = 0},
        {.name = "check of good lines from standard input, from line 2",
         .args = {"-c", "--from-line", "2", "--", "-"},
         .list = "OTAA\n" + abp_lines(2),
         .err = "nodelist-upload: 2 lines checked, 0 bad\n",
         .requests = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        start_server({.capacity = 3});
        // The earlier record shows two things: a run with a failing line replaces it instead of
        // adding to it, and a run without one, or a check, leaves it as it was.
        ASSERT_TRUE(write_file(gw_settings::error_record, earlier));
        ::unlink(failed.c_str());
        ASSERT_TRUE(write_file(kList, c.list));
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOptions input;
        // The list is offered both as a file and on standard input, so one loop serves the cases
        // that name the path and those that pass "-".
        input.stdin_data = c.list;
        const ProcessResult r = run_process(argv, input);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(gw_settings::error_record), c.record.empty() ? earlier : c.record);
        if (c.failed) {
            EXPECT_EQ(read_file(failed), *c.failed);
            struct stat st {};
            // lstat looks at the entry itself and would not follow a link. The mask 07777 includes
            // the set-id and sticky bits, so the mode must be exactly 0600.
            ASSERT_EQ(::lstat(failed.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            EXPECT_FALSE(path_exists(failed));
        }
        std::vector<std::string> stored;
        const auto nodes = get_json("/api/nodes");
        stored.reserve(nodes.size());
        for (const auto& device : nodes) {
            stored.push_back(device["devaddr"]);
        }
        // The comparison includes the order, so the devices must have reached the server in the
        // order of the list.
        EXPECT_EQ(stored, c.stored);
        if (c.requests >= 0) {
            EXPECT_EQ(get_json("/api/requests").size(), static_cast<std::size_t>(c.requests));
        }
        // The whole content of /opt is compared, so a leftover file of whatever name beside the
        // node list or the failed list shows up. In /tmp, further down, names are looked at by
        // their prefix.
        std::set<std::string> in_opt = {"lora", "nodes.csv"};
        if (c.failed) {
            in_opt.insert("failed.csv");
        }
        EXPECT_EQ(list_dir("/opt"), in_opt) << "a temporary file was left behind";
        for (const auto& name : list_dir("/tmp")) {
            EXPECT_FALSE(name.starts_with("uploaderror.")) << name << " was left behind";
        }
    }
}

TEST_F(UploadProgram, RunStopsAtTheFailingFourthLine) {
    start_server();
    // Dropping the first digit of the key leaves 31 of 32, while the DevAddr stays valid so that
    // the record can name it.
    const std::string bad = "ABP,00000004,class-a,port=2," + kNwkSKey.substr(1) + "," + kAppSKey;
    const ProcessResult r =
        upload(abp(1) + "\n" + abp(2) + "\n" + abp(3) + "\n" + bad + "\n" + abp(5) + "\n");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err,
              "nodelist-upload: line 4: NwkSKey must be 32 hex digits, got 31 characters "
              "(3 devices registered before it)\n");
    EXPECT_EQ(read_file(gw_settings::error_record),
              "Error : Line 4 - Devaddr 00000004 format error or network server node list is "
              "full\n" +
                  bad + "\n\n");
    EXPECT_EQ(get_json("/api/nodes").size(), 3u);
    const auto requests = get_json("/api/requests");
    ASSERT_EQ(requests.size(), 3u);
    // Position 1 is right after the opening brace, so devaddr is the first member of the body. The
    // last request carries device 3, which shows that nothing was sent for the bad line.
    EXPECT_EQ(requests[2]["body"].get<std::string>().find("\"devaddr\":\"00000003\""), 1u);
}

TEST_F(UploadProgram, CredentialsArriveUnchanged) {
    // Both values hold characters that a shell or a quoting rule would alter: blanks, dollar
    // signs, quotes, backquotes and backslashes. The password also begins and ends with a space,
    // and its "\n" is a backslash and a letter, not a line break.
    const std::string user = "ad min$USER\"'\\";
    const std::string password = R"( p"a" $HOME `x` \n:\ )";
    start_server({.user = user, .password = password});
    // The values stand between double quotes with nothing escaped, so a quote inside a value must
    // not end it.
    ASSERT_TRUE(write_file(gw_settings::settings_file,
                           "# API credentials\nLORA_LRNTS_USERNAME=\"" + user +
                               "\"\nLORA_LRNTS_PASSWORD=\"" + password + "\"\n",
                           0600));
    const ProcessResult r = upload(abp(1) + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err << server_.log();
    EXPECT_EQ(get_json("/api/nodes").size(), 1u);

    // The stand-in takes only the exact password: one character less is refused.
    ASSERT_TRUE(write_file(gw_settings::settings_file,
                           "LORA_LRNTS_USERNAME=\"" + user + "\"\nLORA_LRNTS_PASSWORD=\"" +
                               password.substr(0, password.size() - 1) + "\"\n",
                           0600));
    // The character cut off is the closing space of the password, so the refusal also shows that
    // the first run sent that space.
    const ProcessResult wrong = upload(abp(2) + "\n");
    EXPECT_EQ(wrong.exit_code, 255);
    EXPECT_NE(wrong.err.find("status 401"), std::string::npos) << wrong.err;
}

// A link waits where the record belongs. Writing through it would change the file it points to, so
// the program has to put a new regular file in its place.
TEST_F(UploadProgram, PlantedSymlinkAtTheRecordIsReplaced) {
    start_server();
    const std::string victim = "/opt/lora/etc/victim";
    ASSERT_TRUE(write_file(victim, "precious\n", 0644));
    ASSERT_EQ(symlink(victim.c_str(), gw_settings::error_record), 0);
    const ProcessResult r = upload("OTAA\n");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(read_file(victim), "precious\n");
    struct stat st {};
    // stat would follow a link and report its target as a regular file; lstat tells whether the
    // link itself is gone.
    ASSERT_EQ(lstat(gw_settings::error_record, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(gw_settings::error_record), "Error : Line 1 - format error\nOTAA\n\n");
}

// Runs the program with its standard output and error on a new terminal and
// returns everything the terminal showed.
std::string run_on_terminal(const std::string& file, int& exit_code) {
    // argv points into these strings, so they have to stay alive and unchanged until execv. Both
    // are built before the fork, which leaves the child nothing to do but start the program.
    std::vector<std::string> words = command_for({program(), file});
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    int master = -1;
    // In the child, the new terminal becomes standard input, output and error; the parent gets the
    // other end in `master`.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit ends the child without flushing copied stream buffers or
        // running the test program's exit handlers a second time.
        _exit(127);
    }
    std::string shown;
    if (pid < 0) {
        exit_code = -1;
        return shown;
    }
    char buffer[4096];
    // The output is read to its end before waitpid: a program that filled the terminal's buffer
    // would block, and waiting for it first would never end. A read interrupted by a signal is
    // tried again.
    while (true) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            shown.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;  // EIO once the program has ended
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and gives -1, as a failed fork does.
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return shown;
}

TEST_F(UploadProgram, ProgressLineOnlyOnATerminal) {
    // 300 ms per answer: five devices (the first one challenged) take about 1.8 s.
    start_server({.delay_ms = 300});
    std::string list;
    for (int i = 1; i <= 5; ++i) {
        list += abp(i) + "\n";
    }
    ASSERT_TRUE(write_file(kList, list));
    int exit_code = -1;
    const std::string shown = run_on_terminal(kList, exit_code);
    EXPECT_EQ(exit_code, 0) << shown;
    // The carriage return puts the cursor back at the start, so each progress text overwrites the
    // one before it on the same line.
    EXPECT_NE(shown.find("\rnodelist-upload: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 5 lines handled, "), std::string::npos) << shown;
    // Wiped at the end: the terminal is left with blanks and the cursor at the start.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back(), '\r') << shown;
    // 10 is the length of "registered", so the search starts right after its last occurrence. Just
    // blanks and carriage returns may follow; a line feed would fail the test too.
    EXPECT_EQ(shown.find_first_not_of(" \r", shown.rfind("registered") + 10), std::string::npos)
        << shown;

    // The same list goes to the same server again, which takes the known devices once more. The
    // answers are as slow as before, so the silence comes from the missing terminal and not from a
    // quick run.
    const ProcessResult piped = upload(list);
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");
}

}  // namespace
