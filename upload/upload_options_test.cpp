// The command line of nodelist-upload, word by word.
#include "upload_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_words.h"

namespace {

// Runs parse_options over `words`, with the program's name passed apart from them. `command` ends
// with this function, so the options returned must own their text: UploadOptions holds std::string
// copies, not pointers into argv.
ParsedOptions parse(const std::vector<std::string>& words) {
    CommandWords command("nodelist-upload", words);
    return parse_options(command.argc(), command.argv());
}

TEST(ParseOptions, WordsGiveTheRunOrTheRefusal) {
    // Only the file is set; the other fields keep their defaults, such as from_line 1 and
    // timeout_s 0, which the first row thereby checks as well.
    const UploadOptions plain{.file = "nodes.csv"};
    // Rows name just the options they expect to change, in the order UploadOptions declares them,
    // as designated initializers require. Fields left out stand for their defaults, so a row also
    // fails when an option it did not give is set.
    const struct {
        const char* name;
        std::vector<std::string> words;
        CommandAction what;
        UploadOptions options;  // for `run`
        std::string error;      // for `usage_error` and `missing_operand`
    } cases[] = {
        {"the file alone", {"nodes.csv"}, CommandAction::run, plain, ""},
        {"further operands are ignored",
         {"nodes.csv", "more.csv", "-k", "last.csv"},
         CommandAction::run,
         {.file = "nodes.csv", .keep_going = true, .ignored = {"more.csv", "last.csv"}},
         ""},
        {"standard input", {"-"}, CommandAction::run, {.file = "-"}, ""},
        {"-- ends the options", {"--", "--check"}, CommandAction::run, {.file = "--check"}, ""},
        {"every option, long",
         {"--check", "--keep-going", "--failed", "bad.csv", "--from-line", "9000000000",
          "--timeout", "5", "nodes.csv"},
         CommandAction::run,
         {.file = "nodes.csv",
          .check = true,
          .keep_going = true,
          .failed_file = "bad.csv",
          .from_line = 9000000000,
          .timeout_s = 5},
         ""},
        {"short forms and = values after the operand",
         {"nodes.csv", "-ck", "-t30", "--failed=bad.csv", "--from-line=2"},
         CommandAction::run,
         {.file = "nodes.csv",
          .check = true,
          .keep_going = true,
          .failed_file = "bad.csv",
          .from_line = 2,
          .timeout_s = 30},
         ""},
        {"no argument", {}, CommandAction::missing_operand, {}, "missing file operand"},
        {"options but no file",
         {"--check"},
         CommandAction::missing_operand,
         {},
         "missing file operand"},
        {"help before an unknown option", {"--help", "--bogus"}, CommandAction::help, {}, ""},
        {"an unknown option before --help",
         {"nodes.csv", "--bogus-later", "-h"},
         CommandAction::usage_error,
         {},
         "unrecognized option '--bogus-later'"},
        {"help", {"--help", "nodes.csv"}, CommandAction::help, {}, ""},
        {"version", {"-V"}, CommandAction::version, {}, ""},
        {"unknown long option",
         {"--force", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "unrecognized option '--force'"},
        {"unknown short option",
         {"-x", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "invalid option -- 'x'"},
        {"value given to a flag",
         {"--check=yes", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "unrecognized option '--check=yes'"},
        {"missing value",
         {"nodes.csv", "--failed"},
         CommandAction::usage_error,
         {},
         "--failed needs a value"},
        {"empty file name for --failed",
         {"--failed=", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "--failed needs a file name"},
        {"line 0",
         {"--from-line", "0", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "--from-line needs a line number from 1, got '0'"},
        {"negative line",
         {"--from-line", "-3", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "--from-line needs a line number from 1, got '-3'"},
        {"line with trailing text",
         {"--from-line", "12x", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "--from-line needs a line number from 1, got '12x'"},
        {"line past 64 bits",
         {"--from-line", "9223372036854775808", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "--from-line needs a line number from 1, got '9223372036854775808'"},
        {"timeout 0",
         {"-t", "0", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "--timeout needs a number of seconds from 1 to 86400, got '0'"},
        {"timeout with a blank",
         {"--timeout", " 5", "nodes.csv"},
         CommandAction::usage_error,
         {},
         "--timeout needs a number of seconds from 1 to 86400, got ' 5'"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure below, which would otherwise show only the line of the
        // shared check.
        SCOPED_TRACE(c.name);
        const ParsedOptions parsed = parse(c.words);
        // EXPECT rather than ASSERT lets the remaining checks and rows run after a mismatch. The
        // error text is printed with it, since it tells why a command line was refused
        // unexpectedly.
        EXPECT_EQ(parsed.action, c.what) << parsed.error;
        // Compared for all rows: a run, help or version must leave the error empty, and a refusal
        // must match its text word for word.
        EXPECT_EQ(parsed.error, c.error);
        // The options count only when the run goes ahead. A refused line may have filled some of
        // them before the wrong word, and its row leaves them at {}.
        if (c.what == CommandAction::run) {
            const UploadOptions& o = parsed.options;
            // UploadOptions declares no comparison of its own, so the fields are compared one by
            // one, which also shows the one that differs. A new option needs its own line here, or
            // its value goes unchecked.
            EXPECT_EQ(o.file, c.options.file);
            EXPECT_EQ(o.check, c.options.check);
            EXPECT_EQ(o.keep_going, c.options.keep_going);
            EXPECT_EQ(o.failed_file, c.options.failed_file);
            // The row with 9000000000 needs more than 32 bits, so it fails if the number is
            // narrowed on its way into from_line.
            EXPECT_EQ(o.from_line, c.options.from_line);
            EXPECT_EQ(o.timeout_s, c.options.timeout_s);
            // Order matters: with "-k" standing between "more.csv" and "last.csv", both must still
            // be listed as they were given, without the option among them.
            EXPECT_EQ(o.ignored, c.options.ignored);
        }
    }
}

}  // namespace
