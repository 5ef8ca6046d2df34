/*
 * Exercises the settings lookup and the mount check against real files, devices and mounts. One
 * table drives the first lookup test: a row's text is written to a scratch file, looked up, and
 * the buffer compared with a fill pattern so that stray writes show. The second lookup test passes
 * paths that give no regular file and expects failure with the buffer kept. The mount tests go
 * from / and /proc to a tmpfs mounted inside private namespaces, where the same folder is checked
 * before and after the mount.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "namespace.h"
#include "scratch_dir.h"
#include "tolvark.h"
#include "tolvark_host.h"

namespace {

struct LookupCase {
    const char* name;
    std::string file;
    const char* key;
    // The size told to the lookup, not the real one: it must stay below the test's 64-byte buffer,
    // so that a byte after the terminator is left to check.
    size_t size;
    const char* expected;  // nullptr: the buffer stays untouched
};

// The 4096-byte row is the 5 bytes of USER= plus 4091, exactly the reader's limit; its size of 8
// then leaves 7 characters.
const LookupCase kLookups[] = {
    {"plain", "USER=admin\n", "USER", 32, "admin"},
    {"blanks around key and value", "  USER \t=  admin  \n", "USER", 32, "admin"},
    {"quoted value keeps blanks", "PASS=\" a b \"\n", "PASS", 32, " a b "},
    {"quotes inside stay", "PASS=p\"w\\$x\n", "PASS", 32, "p\"w\\$x"},
    {"quoted value with inner quote", "PASS=\"a\"b\"\n", "PASS", 32, "a\"b"},
    {"comment line skipped", "#USER=old\nUSER=new\n", "USER", 32, "new"},
    {"indented comment skipped", "   # USER=old\nUSER=new\n", "USER", 32, "new"},
    {"first line wins", "USER=one\nUSER=two\n", "USER", 32, "one"},
    {"prefix of another key", "USERNAME=x\nUSER=y\n", "USER", 32, "y"},
    {"cut to size - 1", "USER=abcdefgh\n", "USER", 5, "abcd"},
    {"empty value", "USER=\n", "USER", 32, ""},
    {"CRLF line", "USER=admin\r\n", "USER", 32, "admin"},
    {"last line without newline", "A=1\nUSER=admin", "USER", 32, "admin"},
    {"equals in value", "PASS=a=b\n", "PASS", 32, "a=b"},
    {"missing key", "OTHER=1\n", "USER", 32, nullptr},
    {"line without equals", "USER\n", "USER", 32, nullptr},
    {"line of 4096 bytes is read", "USER=" + std::string(4091, 'v') + "\n", "USER", 8, "vvvvvvv"},
    {"longer line is skipped as a whole", "USER=" + std::string(5000, 'x') + "=1\nUSER=next\n",
     "USER", 32, "next"},
    {"what follows a skipped line's buffer is not a line",
     "A=" + std::string(5000, 'x') + "USER=inside\nB=1\n", "USER", 32, nullptr},
};

TEST(GetUserModuleEnv, ReadsSettingsFile) {
    ScratchDir dir;
    for (const auto& c : kLookups) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir.file("settings"), c.file));
        char buffer[64];
        std::memset(buffer, 'Z', sizeof buffer);
        int rc = get_user_module_env(dir.file("settings").c_str(), c.key, buffer, c.size);
        if (c.expected == nullptr) {
            EXPECT_EQ(rc, -1);
            for (char ch : buffer) {
                ASSERT_EQ(ch, 'Z');
            }
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(buffer, c.expected);
            // With size 5, "abcd" puts its terminator at index 4, so index 5 must still hold the
            // fill.
            EXPECT_EQ(buffer[std::strlen(c.expected) + 1], 'Z') << "wrote past the value";
        }
    }
}

// A settings file that is missing, endless or would block is not read.
TEST(GetUserModuleEnv, MissingOrIrregularFileLeavesBufferUntouched) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& path :
         {dir.file("absent"), std::string("/dev/zero"), dir.file("fifo"), dir.path()}) {
        SCOPED_TRACE(path);
        char buffer[8] = {'k', 'e', 'e', 'p', 0, 0, 0, 0};
        EXPECT_EQ(get_user_module_env(path.c_str(), "USER", buffer, sizeof buffer), -1);
        EXPECT_STREQ(buffer, "keep");
    }
}

TEST(CheckMount, TellsMountPointsFromPlainFolders) {
    EXPECT_EQ(tolvark_is_mount_point("/"), 0);
    EXPECT_EQ(tolvark_is_mount_point("/proc"), 0);
    ScratchDir dir;
    // This folder exists, so -1 comes from finding no match in mountinfo; the absent one already
    // fails in realpath.
    EXPECT_EQ(tolvark_is_mount_point(dir.path().c_str()), -1);
    EXPECT_EQ(tolvark_is_mount_point(dir.file("absent").c_str()), -1);
}

TEST(CheckMount, SeesAFreshMountWithTrailingSlashAndBlanks) {
    ENTER_PRIVATE_NAMESPACES_OR_SKIP();
    ScratchDir dir;
    // The kernel lists a blank in a mount point as \040, so a match needs the field unescaped.
    std::string card = dir.file("card with blank");
    ASSERT_EQ(::mkdir(card.c_str(), 0755), 0);
    EXPECT_EQ(tolvark_is_mount_point((card + "/").c_str()), -1);
    ASSERT_EQ(mount_tmpfs(card), "");
    EXPECT_EQ(tolvark_is_mount_point((card + "/").c_str()), 0);
    EXPECT_EQ(tolvark_is_mount_point(card.c_str()), 0);
    ::umount(card.c_str());
}

}  // namespace
