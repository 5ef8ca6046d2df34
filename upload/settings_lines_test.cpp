// What our own look at the settings file finds on the lines of the keys.
#include "settings_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "handles.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

TEST(SettingsLines, FirstLineOfEachKey) {
    // The lengths count blanks and a carriage return but not the newline: PASS="" with its "\r"
    // gives 8. The two 9000-byte values run past the 256 bytes that the reader keeps, so length
    // and NUL must come from counting the whole line. The `s` suffix keeps the bytes after an
    // embedded NUL in the literal.
    const struct {
        const char* name;
        std::string file;
        SettingsLine expected;  // for the key "PASS"
    } cases[] = {
        {"absent", "USER=a\nPASSWORD=b\n", {}},
        {"plain", "USER=a\nPASS=b\n", {.found = true, .length = 6, .has_value = true}},
        {"blanks and no newline at the end", " \tPASS = b ", {true, 11, true, false}},
        {"empty", "PASS=\nPASS=later\n", {.found = true, .length = 5}},
        {"only quotes", "PASS=\"\"\r\n", {.found = true, .length = 8}},
        {"a NUL in the value", "PASS=ab\0c\n"s, {true, 9, true, true}},
        {"a line longer than what is kept",
         "PASS=" + std::string(9000, 'x') + "\n",
         {true, 9005, true, false}},
        {"a NUL far into a long line",
         "PASS=" + std::string(9000, 'x') + "\0\n"s,
         {true, 9006, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("settings"), c.file));
        const UniqueFd fd(::open(dir.file("settings").c_str(), O_RDONLY | O_CLOEXEC));
        // Results follow the order of the keys, so PASS is at index 1; asking for USER as well
        // checks that the two stay apart.
        const auto lines = look_at_settings_lines(fd.get(), {"USER", "PASS"});
        // Fatal on a mismatch, because the next line indexes the result.
        ASSERT_EQ(lines.size(), 2u);
        const SettingsLine& got = lines[1];
        EXPECT_EQ(got.found, c.expected.found);
        EXPECT_EQ(got.length, c.expected.length);
        EXPECT_EQ(got.has_value, c.expected.has_value);
        EXPECT_EQ(got.nul, c.expected.nul);
    }
}

}  // namespace
