// The API credentials from a real settings file, through the platform's lookup.
#include "credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

// Each case is a whole settings file with the values and flags it must give. The cut case goes one
// character over for the user name and two for the password, so both the first length that is too
// long and one beyond the lookup buffer are covered. The last case shows that an absent key and a
// key with nothing after the equals sign both count as missing.
TEST(ReadCredentials, ValuesCutAndMissingKeys) {
    // The limit is written as a number, so a changed kCredentialLength shows up here. Different
    // letters would reveal the two values being swapped.
    const std::string user31(31, 'u');
    const std::string password31(31, 'p');
    const struct {
        const char* name;
        std::string content;
        std::string user;
        std::string password;
        bool user_cut, password_cut, user_missing, password_missing;
    } cases[] = {
        {"both keys", "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=secret\n", "admin", "secret",
         false, false, false, false},
        {"31 characters fit",
         "LORA_LRNTS_USERNAME=" + user31 + "\nLORA_LRNTS_PASSWORD=" + password31 + "\n", user31,
         password31, false, false, false, false},
        {"longer values are cut",
         "LORA_LRNTS_USERNAME=" + user31 + "x\nLORA_LRNTS_PASSWORD=" + password31 + "yz\n", user31,
         password31, true, true, false, false},
        {"no password", "LORA_LRNTS_USERNAME=admin\n", "admin", "", false, false, false, true},
        {"neither key", "OTHER=1\nLORA_LRNTS_PASSWORD=\n", "", "", false, false, true, true},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name is also its file name, so no case reads what another one wrote.
        const std::string settings = dir.file(c.name);
        ASSERT_TRUE(write_file(settings, c.content));
        const Credentials got = read_credentials(settings);
        EXPECT_EQ(got.file, SettingsFile::read);
        EXPECT_EQ(got.user, c.user);
        EXPECT_EQ(got.password, c.password);
        EXPECT_EQ(got.user_cut, c.user_cut);
        EXPECT_EQ(got.password_cut, c.password_cut);
        EXPECT_EQ(got.user_missing, c.user_missing);
        EXPECT_EQ(got.password_missing, c.password_missing);
    }
}

// What the platform's lookup cannot tell: a key's line too long for it (the
// value comes back empty) and a NUL byte in a value (it comes back cut there).
TEST(ReadCredentials, LinesTooLongAndNulBytes) {
    ScratchDir dir;
    const std::string settings = dir.file("settings");
    // The key and its equals sign take 20 characters, so the line is 5020 long.
    const std::string long_line = "LORA_LRNTS_USERNAME=" + std::string(5000, 'u');
    // The s suffix keeps the bytes after the NUL; a plain literal would end there when appended,
    // and the file would hold no NUL at all.
    ASSERT_TRUE(write_file(settings, long_line + "\nLORA_LRNTS_PASSWORD=ab\0cd\n"s));
    const Credentials got = read_credentials(settings);
    EXPECT_EQ(got.user, "");
    EXPECT_TRUE(got.user_missing);
    EXPECT_TRUE(got.user_line_too_long);
    // The length counts the whole line, key included, but not its newline.
    EXPECT_EQ(got.user_line_length, long_line.size());
    EXPECT_FALSE(got.user_nul);
    // The password is still found after the overlong line, and ends before the NUL.
    EXPECT_EQ(got.password, "ab");
    EXPECT_TRUE(got.password_nul);
    EXPECT_FALSE(got.password_line_too_long);

    // An empty value, quoted or not, is missing, not too long.
    ASSERT_TRUE(write_file(settings, "LORA_LRNTS_USERNAME=\"\"\nLORA_LRNTS_PASSWORD=\n"));
    // The same file, written anew, now has a line for each key but no value on either, which must
    // leave the line-too-long flags unset.
    const Credentials empty = read_credentials(settings);
    EXPECT_TRUE(empty.user_missing && empty.password_missing);
    EXPECT_FALSE(empty.user_line_too_long || empty.password_line_too_long);
}

// Covers the early return: the kind of failure, its errno, and that everything else keeps its
// default.
TEST(ReadCredentials, FilesThatAreNotRead) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    // Nothing ever writes to this FIFO, so an open that waits for a writer would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string loop = dir.file("loop");
    // A link to itself exists as a name but can never be resolved, which gives an error other than
    // the two that count as missing.
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    const struct {
        std::string path;
        SettingsFile file;
        // Stays 0 for what is not a regular file, since no system call failed there.
        int error;
    } cases[] = {
        {dir.file("missing"), SettingsFile::missing, ENOENT},
        {dir.file("missing/settings"), SettingsFile::missing, ENOENT},
        {loop, SettingsFile::unreadable, ELOOP},  // there, but it cannot be opened
        {fifo, SettingsFile::not_regular, 0},
        {dir.path(), SettingsFile::not_regular, 0},
    };
    for (const auto& c : cases) {
        const Credentials got = read_credentials(c.path);
        EXPECT_EQ(got.file, c.file) << c.path;
        EXPECT_EQ(got.error, c.error) << c.path;
        EXPECT_EQ(got.user + got.password, "") << c.path;
        // Missing is said only of a file that was read, so a caller can tell an absent key from an
        // absent file.
        EXPECT_FALSE(got.user_missing || got.password_missing) << c.path;
    }
}

}  // namespace
