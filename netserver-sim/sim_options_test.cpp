// The stand-in's command line word by word, and its credentials file.
#include "sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_words.h"
#include "scratch_dir.h"

namespace {

// Runs one command line through the real parser. Many calls share a process, so the tests also
// depend on getopt's global position starting afresh for each.
ParsedSimOptions parse(const std::vector<std::string>& words) {
    CommandWords command("netserver-sim", words);
    return parse_sim_options(command.argc(), command.argv());
}

// Pairs of rows pin down that the first deciding word wins: "--help --bogus" gives help, while
// "--bogus --help" is refused. The bad-value rows sit just outside a limit, such as port 65536 and
// status 99, and also give --credentials, so that its absence cannot be the reason.
TEST(ParseSimOptions, WordsGiveTheRunOrTheRefusal) {
    const struct {
        const char* name;
        std::vector<std::string> words;
        CommandAction action;
        std::string error;
    } cases[] = {
        {"credentials alone", {"--credentials", "-"}, CommandAction::run, ""},
        {"help first", {"--help", "--bogus"}, CommandAction::help, ""},
        {"help after a value", {"--port", "0", "-h", "--unknown"}, CommandAction::help, ""},
        {"version", {"-V"}, CommandAction::version, ""},
        {"long version", {"--version", "--credentials", "-"}, CommandAction::version, ""},
        {"an unknown option before --help",
         {"--bogus", "--help"},
         CommandAction::usage_error,
         "unrecognized option '--bogus'"},
        {"unknown letter", {"-x"}, CommandAction::usage_error, "invalid option -- 'x'"},
        {"value given to a flag",
         {"--no-challenge=1", "--credentials", "-"},
         CommandAction::usage_error,
         "unrecognized option '--no-challenge=1'"},
        {"missing value",
         {"--credentials"},
         CommandAction::usage_error,
         "--credentials needs a value"},
        {"port out of range",
         {"--port", "65536", "--credentials", "-"},
         CommandAction::usage_error,
         "bad value '65536' for --port"},
        {"unknown algorithm",
         {"--algorithm=sha1", "--credentials", "-"},
         CommandAction::usage_error,
         "bad value 'sha1' for --algorithm"},
        {"status below 100",
         {"--fixed-status", "99", "--credentials", "-"},
         CommandAction::usage_error,
         "bad value '99' for --fixed-status"},
        {"an operand",
         {"--credentials", "-", "extra"},
         CommandAction::usage_error,
         "unexpected argument 'extra'"},
        {"no credentials",
         {"--port", "0"},
         CommandAction::usage_error,
         "--credentials FILE (or - for standard input) is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedSimOptions parsed = parse(c.words);
        // The parser's own message is printed on a mismatch, which tells why a line was refused.
        EXPECT_EQ(parsed.action, c.action) << parsed.error;
        // The whole text is compared, so rewording a message means changing the table above. Rows
        // that are not refused expect no message.
        EXPECT_EQ(parsed.error, c.error);
    }
}

// Each value differs from its default, and the four numbers differ from one another, so an option
// that is dropped or stored in the wrong field shows up. Both "--port=8080" and the two-word form
// are used.
TEST(ParseSimOptions, EveryValueReachesItsOption) {
    const ParsedSimOptions parsed =
        parse({"--bind", "127.0.0.2", "--port=8080", "--credentials", "creds", "--algorithm",
               "sha256", "--capacity", "3", "--fixed-status", "500", "--no-challenge", "--delay-ms",
               "250", "--close-without-answer", "--realm", "lab"});
    // After a refusal the values would mean nothing, so the test stops here.
    ASSERT_EQ(parsed.action, CommandAction::run) << parsed.error;
    const SimOptions& o = parsed.options;
    EXPECT_EQ(o.bind, "127.0.0.2");
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(o.credentials_path, "creds");
    EXPECT_EQ(o.algorithm, DigestAlgorithm::sha256);
    EXPECT_EQ(o.capacity, 3);
    EXPECT_EQ(o.fixed_status, 500);
    EXPECT_TRUE(o.no_challenge);
    EXPECT_EQ(o.delay_ms, 250);
    EXPECT_TRUE(o.close_without_answer);
    EXPECT_EQ(o.realm, "lab");

    // A second parse with just the required option shows the defaults, and that nothing carries
    // over from the full command line before it.
    const SimOptions defaults = parse({"--credentials", "-"}).options;
    EXPECT_EQ(defaults.bind, "127.0.0.1");
    EXPECT_EQ(defaults.port, 0);
    EXPECT_EQ(defaults.algorithm, DigestAlgorithm::md5);
    EXPECT_EQ(defaults.capacity, -1);
    EXPECT_FALSE(defaults.no_challenge);
    EXPECT_EQ(defaults.realm, "gateway");
}

// The rows settle what counts as a line: a third one is ignored, an empty first one is a valid
// empty name, and the last may lack its LF. Quotes, blanks and a CR belong to the value.
TEST(ReadSimCredentials, TwoLinesTakenAsWritten) {
    ScratchDir dir;
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        std::string problem;
        std::string user;
        std::string password;
    } cases[] = {
        {"two lines", "admin\nsecret\nignored\n", "", "admin", "secret"},
        {"quotes, blanks and a carriage return kept", "\"a b\" \n pass\r\n", "", "\"a b\" ",
         " pass\r"},
        {"empty name", "\nsecret\n", "", "", "secret"},
        {"password without its line end", "admin\nsecret", "", "admin", "secret"},
        {"one line", "admin\n", "the credentials need two lines: the user name, then the password",
         "", ""},
        {"no file", nullptr, "cannot open credentials file " + dir.file("no file"), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions options;
        // Each file is named after its row, which keeps rows apart and lets the "no file" row
        // predict the path in its message.
        options.credentials_path = dir.file(c.name);
        if (c.content != nullptr) {
            ASSERT_TRUE(write_file(options.credentials_path, c.content));
        }
        EXPECT_EQ(read_sim_credentials(options), c.problem);
        // On failure the fields are left unchecked: in the "one line" row `user` already holds
        // "admin" when the password is found missing.
        if (c.problem.empty()) {
            EXPECT_EQ(options.user, c.user);
            EXPECT_EQ(options.password, c.password);
        }
    }
}

}  // namespace
