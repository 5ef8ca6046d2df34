// The command line of nodelist-upload, word by word.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the words by value because getopt_long works on pointers into them and may reorder them.
// The result holds its own strings, so it outlives both vectors.
ParsedOptions parse(std::vector<std::string> words) {
    // The scan starts at argv[1]; without a program name in front, the first word of a case would
    // be skipped.
    words.insert(words.begin(), "nodelist-upload");
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        // The pointers lead into the strings themselves, so `words` must not grow or change from
        // here on.
        argv.push_back(word.data());
    }
    // argv[argc] is null, as for main; the count passed below is that of `words` and leaves this
    // entry out.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(words.size()), argv.data());
}

// One row for each command line, run through the whole parser. The refusals compare the full
// message, so a change of wording in options.cpp has to be made here too.
TEST(ParseOptions, WordsGiveTheRunOrTheRefusal) {
    const UploadOptions plain{.file = "nodes.csv"};
    const struct {
        const char* name;
        // Without the program's name, which parse() puts in front.
        std::vector<std::string> words;
        CommandLine what;
        // Rows with another outcome leave this at its defaults, and it is not compared for them.
        UploadOptions options;  // for `run`
        std::string error;      // for `bad_usage`
        // The default lets a row leave this out, which then means that no operand was ignored.
        std::vector<std::string> ignored{};
    } cases[] = {
        {"the file alone", {"nodes.csv"}, CommandLine::run, plain, ""},
        {"further operands are ignored",
         {"nodes.csv", "more.csv", "-k", "last.csv"},
         CommandLine::run,
         {.file = "nodes.csv", .keep_going = true},
         "",
         {"more.csv", "last.csv"}},
        {"standard input", {"-"}, CommandLine::run, {.file = "-"}, ""},
        {"-- ends the options", {"--", "--check"}, CommandLine::run, {.file = "--check"}, ""},
        {"every option, long",
         {"--check", "--keep-going", "--failed", "bad.csv", "--from-line", "9000000000",
          "--timeout", "5", "nodes.csv"},
         CommandLine::run,
         {.file = "nodes.csv",
          .check = true,
          .keep_going = true,
          .failed_file = "bad.csv",
          .from_line = 9000000000,
          .timeout_s = 5},
         ""},
        {"short forms and = values after the operand",
         {"nodes.csv", "-ck", "-t30", "--failed=bad.csv", "--from-line=2"},
         CommandLine::run,
         {.file = "nodes.csv",
          .check = true,
          .keep_going = true,
          .failed_file = "bad.csv",
          .from_line = 2,
          .timeout_s = 30},
         ""},
        {"no argument", {}, CommandLine::no_file, {}, ""},
        {"options but no file", {"--check"}, CommandLine::no_file, {}, ""},
        {"an unknown option before --help",
         {"nodes.csv", "--bogus-later", "-h"},
         CommandLine::bad_usage,
         {},
         "unknown option --bogus-later"},
        {"help", {"--help", "nodes.csv"}, CommandLine::help, {}, ""},
        {"version", {"-V"}, CommandLine::version, {}, ""},
        {"unknown long option",
         {"--force", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "unknown option --force"},
        {"unknown short option",
         {"-x", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "unknown option -x"},
        {"value given to a flag",
         {"--check=yes", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "unknown option --check=yes"},
        {"missing value",
         {"nodes.csv", "--failed"},
         CommandLine::bad_usage,
         {},
         "--failed needs a value"},
        {"empty file name for --failed",
         {"--failed=", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "--failed needs a file name"},
        {"line 0",
         {"--from-line", "0", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "--from-line needs a line number from 1, got '0'"},
        {"negative line",
         {"--from-line", "-3", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "--from-line needs a line number from 1, got '-3'"},
        {"line with trailing text",
         {"--from-line", "12x", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "--from-line needs a line number from 1, got '12x'"},
        {"line past 64 bits",
         {"--from-line", "9223372036854775808", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "--from-line needs a line number from 1, got '9223372036854775808'"},
        {"timeout 0",
         {"-t", "0", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "--timeout needs a number of seconds from 1 to 86400, got '0'"},
        {"timeout with a blank",
         {"--timeout", " 5", "nodes.csv"},
         CommandLine::bad_usage,
         {},
         "--timeout needs a number of seconds from 1 to 86400, got ' 5'"},
    };
    // Each row is a new scan in the same process, many of them after one that stopped at an error,
    // so the loop also depends on parse_options resetting getopt's state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedOptions parsed = parse(c.words);
        // On a mismatch the parser's own message is printed, which tells why a line meant to run
        // was refused.
        EXPECT_EQ(parsed.what, c.what) << parsed.error;
        // Compared for every row: outcomes other than bad_usage must leave the message empty.
        EXPECT_EQ(parsed.error, c.error);
        // In the row with "-k" between the operands, the option must take effect and not turn up
        // in this list, and the two further files must keep their order.
        EXPECT_EQ(parsed.ignored, c.ignored);
        // The other outcomes may carry options already stored by the scan: "--check" alone ends as
        // no_file with `check` true, while its row has the default false.
        if (c.what == CommandLine::run) {
            const UploadOptions& o = parsed.options;
            EXPECT_EQ(o.file, c.options.file);
            EXPECT_EQ(o.check, c.options.check);
            EXPECT_EQ(o.keep_going, c.options.keep_going);
            EXPECT_EQ(o.failed_file, c.options.failed_file);
            // The row with 9000000000 is beyond 32 bits, so a value narrowed on the way would show
            // here.
            EXPECT_EQ(o.from_line, c.options.from_line);
            // Rows without a timeout expect 0, the value that leaves the choice to the build.
            EXPECT_EQ(o.timeout_s, c.options.timeout_s);
        }
    }
}

}  // namespace
