// The API credentials from a real settings file, through the platform's lookup.
#include "credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

TEST(ReadCredentials, ValuesCutAndMissingKeys) {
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

TEST(ReadCredentials, FilesThatAreNotRead) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        SettingsFile file;
        int error;
    } cases[] = {
        {dir.file("missing"), SettingsFile::unreadable, ENOENT},
        {fifo, SettingsFile::not_regular, 0},
        {dir.path(), SettingsFile::not_regular, 0},
    };
    for (const auto& c : cases) {
        const Credentials got = read_credentials(c.path);
        EXPECT_EQ(got.file, c.file) << c.path;
        EXPECT_EQ(got.error, c.error) << c.path;
        EXPECT_EQ(got.user + got.password, "") << c.path;
        EXPECT_FALSE(got.user_missing || got.password_missing) << c.path;
    }
}

}  // namespace
