// What getopt_long refuses, named as GNU tools name it.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_words.h"

namespace {

// 256 is above every char code, so refused_option never takes this option's code for an unknown
// letter.
enum : int { kLongOnly = 256 };

constexpr option kLongOptions[] = {
    {"check", no_argument, nullptr, 'c'},
    {"timeout", required_argument, nullptr, 't'},
    {"long-only", no_argument, nullptr, kLongOnly},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes getopt_long return ':' for a missing value, so first_refusal, which looks
// only for '?', passes over it.
constexpr char kShortOptions[] = ":ct:";

// Scans `words` (after the program's name) and returns the refusal of the
// first word getopt_long refuses; "" when it refuses none.
std::string first_refusal(const std::vector<std::string>& words) {
    CommandWords command("prog", words);
    opterr = 0;
    // Zero, not 1, makes glibc drop its place inside a grouped word: the "-xc" case returns with
    // 'c' still unread, which the next scan would otherwise pick up.
    optind = 0;
    int code = 0;
    while ((code = getopt_long(command.argc(), command.argv(), kShortOptions, kLongOptions,
                               nullptr)) != -1) {
        if (code == '?') {
            return refused_option(command.argv(), kShortOptions);
        }
    }
    return "";
}

TEST(RefusedOption, GnuWordingForEachKindOfRefusal) {
    // A known option given a value leaves its own code in optopt ('c' or 256), so the whole word
    // is quoted from argv[optind - 1]. In "-xc" optind has not yet passed the word when 'x' is
    // refused, so the letter has to come from optopt.
    const struct {
        std::vector<std::string> words;
        std::string refusal;
    } cases[] = {
        {{"--check", "-t", "5", "file"}, ""},
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"file", "--bogus=1"}, "unrecognized option '--bogus=1'"},
        {{"--check=yes"}, "unrecognized option '--check=yes'"},
        {{"--long-only=yes"}, "unrecognized option '--long-only=yes'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-cx"}, "invalid option -- 'x'"},
        {{"-xc"}, "invalid option -- 'x'"},
        {{"--check", "-cxc"}, "invalid option -- 'x'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_refusal(c.words), c.refusal) << testing::PrintToString(c.words);
    }
}

TEST(OptionName, LongNameWhereThereIsOne) {
    EXPECT_EQ(option_name('t', kLongOptions), "--timeout");
    EXPECT_EQ(option_name(kLongOnly, kLongOptions), "--long-only");
    // No entry has 'x', so the loop runs to the zero entry and the short form is built.
    EXPECT_EQ(option_name('x', kLongOptions), "-x");
}

}  // namespace
