#include "idsync_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

ParsedIdsyncOptions parse(const std::vector<std::string>& words) {
    std::vector<std::string> storage = {"station-id-sync"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& word : storage) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return parse_idsync_options(static_cast<int>(storage.size()), argv.data());
}

TEST(ParseIdsyncOptions, ModesHelpVersionAndUsageErrors) {
    struct OptionCase {
        const char* name;
        std::vector<std::string> words;
        IdsyncCommand action;
        SyncMode mode;      // for `run`
        std::string error;  // for `usage_error`
    };
    const OptionCase cases[] = {
        {"nothing", {}, IdsyncCommand::run, SyncMode::sync, ""},
        {"dry run", {"--dry-run"}, IdsyncCommand::run, SyncMode::dry_run, ""},
        {"dry run, short and abbreviated",
         {"-n", "--dry"},
         IdsyncCommand::run,
         SyncMode::dry_run,
         ""},
        {"check", {"--check"}, IdsyncCommand::run, SyncMode::check, ""},
        {"help", {"--help"}, IdsyncCommand::help, SyncMode::sync, ""},
        {"help among others", {"-n", "-h"}, IdsyncCommand::help, SyncMode::sync, ""},
        {"version", {"--version"}, IdsyncCommand::version, SyncMode::sync, ""},
        {"version, short", {"-V"}, IdsyncCommand::version, SyncMode::sync, ""},
        {"help before version", {"-V", "--help"}, IdsyncCommand::help, SyncMode::sync, ""},
        {"unknown long option",
         {"--bogus"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "unrecognized option '--bogus'"},
        {"unknown letter inside a word",
         {"-nx"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "invalid option -- 'x'"},
        {"value for an option without one",
         {"--check=yes"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "unrecognized option '--check=yes'"},
        {"value for a lettered option",
         {"--help=x"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "unrecognized option '--help=x'"},
        {"operand",
         {"operand"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "unexpected argument 'operand'"},
        {"option after --",
         {"--check", "--", "-n"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "unexpected argument '-n'"},
        {"dry run and check",
         {"--dry-run", "--check"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "--dry-run and --check exclude each other"},
        {"an error wins over help",
         {"--help", "--bogus"},
         IdsyncCommand::usage_error,
         SyncMode::sync,
         "unrecognized option '--bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedIdsyncOptions parsed = parse(c.words);
        EXPECT_EQ(parsed.action, c.action) << parsed.error;
        EXPECT_EQ(parsed.error, c.error);
        if (c.action == IdsyncCommand::run) {
            EXPECT_EQ(parsed.options.mode, c.mode);
        }
    }
}

}  // namespace
