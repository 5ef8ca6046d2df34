// The installed nodelist-upload run as a user would, inside private mount and
// network namespaces where the gateway's fixed paths and port are its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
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

TEST_F(UploadProgram, ExampleListsGoThroughOrStopAtTheBadLine) {
    start_server();
    const std::string examples = build_path(std::string(test_paths::source_dir) + "/examples/");
    ProcessResult r = run_process({program(), examples + "nodes-good.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(get_json("/api/nodes").size(), 2u);
    EXPECT_EQ(get_json("/api/devices").size(), 2u);
    EXPECT_FALSE(path_exists(gw_settings::error_record));

    r = run_process({program(), examples + "nodes-bad.csv"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_in(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("nodelist-upload: line 2: DevAddr must be 8 hex digits", 0), 0u) << r.err;
    EXPECT_EQ(read_file(gw_settings::error_record).rfind("Error : Line 2 - Devaddr 26011F3 ", 0),
              0u);
    EXPECT_EQ(get_json("/api/nodes").size(), 3u);
    EXPECT_EQ(get_json("/api/devices").size(), 2u) << "the line after the bad one was sent";
}

TEST_F(UploadProgram, NoArgumentMissingFileAndFolderFail) {
    start_server();
    ASSERT_EQ(mkdir("/tmp/folder", 0755), 0);
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {"no argument", {program()}, ""},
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

TEST_F(UploadProgram, RunStopsAtTheFailingFourthLine) {
    start_server();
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
    EXPECT_EQ(requests[2]["body"].get<std::string>().find("\"devaddr\":\"00000003\""), 1u);
}

TEST_F(UploadProgram, CredentialsArriveUnchanged) {
    const std::string user = "ad min$USER\"'\\";
    const std::string password = " p\"a\" $HOME `x` \\n:\\ ";
    start_server({.user = user, .password = password});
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
    const ProcessResult wrong = upload(abp(2) + "\n");
    EXPECT_EQ(wrong.exit_code, 255);
    EXPECT_NE(wrong.err.find("status 401"), std::string::npos) << wrong.err;
}

TEST_F(UploadProgram, PlantedSymlinkAtTheRecordIsReplaced) {
    start_server();
    const std::string victim = "/opt/lora/etc/victim";
    ASSERT_TRUE(write_file(victim, "precious\n", 0644));
    ASSERT_EQ(symlink(victim.c_str(), gw_settings::error_record), 0);
    const ProcessResult r = upload("OTAA\n");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(read_file(victim), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat(gw_settings::error_record, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(gw_settings::error_record), "Error : Line 1 - format error\nOTAA\n\n");
}

// Runs the program with its standard output and error on a new terminal and
// returns everything the terminal showed.
std::string run_on_terminal(const std::string& file, int& exit_code) {
    std::vector<std::string> words = command_for({program(), file});
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string shown;
    if (pid < 0) {
        exit_code = -1;
        return shown;
    }
    char buffer[4096];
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
    EXPECT_NE(shown.find("\rnodelist-upload: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 5 lines handled, "), std::string::npos) << shown;
    // Wiped at the end: the terminal is left with blanks and the cursor at the start.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back(), '\r') << shown;
    EXPECT_EQ(shown.find_first_not_of(" \r", shown.rfind("registered") + 10), std::string::npos)
        << shown;

    const ProcessResult piped = upload(list);
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");
}

}  // namespace
