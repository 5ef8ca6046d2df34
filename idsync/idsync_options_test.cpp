/*
 * Runs parse_idsync_options over a table of command lines and compares the action, the exact error
 * text and, for a run, the mode. All rows are parsed in one process although getopt_long keeps its
 * position in globals, so the test also needs each parse to begin a fresh scan.
 */
#include "idsync_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_words.h"

namespace {

// `command` owns the argument vector and has to outlive the call; the result is returned by value.
ParsedIdsyncOptions parse(const std::vector<std::string>& words) {
    CommandWords command("station-id-sync", words);
    return parse_idsync_options(command.argc(), command.argv());
}

TEST(ParseIdsyncOptions, ModesHelpVersionAndUsageErrors) {
    struct OptionCase {
        const char* name;
        std::vector<std::string> words;
        CommandAction action;
        SyncMode mode;      // for `run`
        std::string error;  // for `usage_error`
    };
    // The rows pin down the order of decisions as well as the spellings. "--dry" is accepted
    // because it is a prefix of one long option only, and repeating the option changes nothing. In
    // "-nx" the valid 'n' does not rescue the word. The scan stops at the first help, version or
    // error: "--help --bogus" is help, while "--bogus --help" is a usage error. After "--", "-n"
    // is an operand, so that row expects the operand's message and not the one about excluding
    // modes.
    const OptionCase cases[] = {
        {"nothing", {}, CommandAction::run, SyncMode::sync, ""},
        {"dry run", {"--dry-run"}, CommandAction::run, SyncMode::dry_run, ""},
        {"dry run, short and abbreviated",
         {"-n", "--dry"},
         CommandAction::run,
         SyncMode::dry_run,
         ""},
        {"check", {"--check"}, CommandAction::run, SyncMode::check, ""},
        {"help", {"--help"}, CommandAction::help, SyncMode::sync, ""},
        {"help among others", {"-n", "-h"}, CommandAction::help, SyncMode::sync, ""},
        {"version", {"--version"}, CommandAction::version, SyncMode::sync, ""},
        {"version, short", {"-V"}, CommandAction::version, SyncMode::sync, ""},
        {"the first of version and help decides",
         {"-V", "--help"},
         CommandAction::version,
         SyncMode::sync,
         ""},
        {"unknown long option",
         {"--bogus"},
         CommandAction::usage_error,
         SyncMode::sync,
         "unrecognized option '--bogus'"},
        {"unknown letter inside a word",
         {"-nx"},
         CommandAction::usage_error,
         SyncMode::sync,
         "invalid option -- 'x'"},
        {"value for an option without one",
         {"--check=yes"},
         CommandAction::usage_error,
         SyncMode::sync,
         "unrecognized option '--check=yes'"},
        {"value for a lettered option",
         {"--help=x"},
         CommandAction::usage_error,
         SyncMode::sync,
         "unrecognized option '--help=x'"},
        {"operand",
         {"operand"},
         CommandAction::usage_error,
         SyncMode::sync,
         "unexpected argument 'operand'"},
        {"option after --",
         {"--check", "--", "-n"},
         CommandAction::usage_error,
         SyncMode::sync,
         "unexpected argument '-n'"},
        {"dry run and check",
         {"--dry-run", "--check"},
         CommandAction::usage_error,
         SyncMode::sync,
         "--dry-run and --check exclude each other"},
        {"help before a wrong word",
         {"--help", "--bogus"},
         CommandAction::help,
         SyncMode::sync,
         ""},
        {"a wrong word before help",
         {"--bogus", "--help"},
         CommandAction::usage_error,
         SyncMode::sync,
         "unrecognized option '--bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedIdsyncOptions parsed = parse(c.words);
        // Prints the parser's own message when the action is wrong, which shows why a line
        // expected to run was refused.
        EXPECT_EQ(parsed.action, c.action) << parsed.error;
        EXPECT_EQ(parsed.error, c.error);
        // In rows that do not run, the mode column is only a filler, so it is not compared.
        if (c.action == CommandAction::run) {
            EXPECT_EQ(parsed.options.mode, c.mode);
        }
    }
}

}  // namespace
