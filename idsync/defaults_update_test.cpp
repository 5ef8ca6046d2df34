#include "defaults_update.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "namespace.h"
#include "scratch_dir.h"

namespace {

constexpr char kEui[] = "021A2BFFFE3C4D5E";

IdsyncPaths paths_in(const ScratchDir& dir) {
    IdsyncPaths paths;
    paths.defaults_file = dir.file("defaults");
    return paths;
}

struct UpdateCase {
    const char* name;
    const char* before;
    const char* after;
};

const UpdateCase kUpdates[] = {
    {"key present once", "# Gateway defaults\nLORA_A=1\nLORA_LRWGW_ID=0000000000000000\nLORA_B=2\n",
     "# Gateway defaults\nLORA_A=1\nLORA_B=2\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"key present several times, with blanks",
     "LORA_LRWGW_ID=1\nA=1\n LORA_LRWGW_ID = 2 \nLORA_LRWGW_ID=\n",
     "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"key absent", "A=1\n", "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"empty file", "", "LORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"comments, blank lines, look-alikes and order kept",
     "# LORA_LRWGW_ID=commented\n\nLORA_LRWGW_ID_OLD=x\nB=2\n\tjunk line\nA=1\n",
     "# LORA_LRWGW_ID=commented\n\nLORA_LRWGW_ID_OLD=x\nB=2\n\tjunk line\nA=1\n"
     "LORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
    {"CRLF and no final newline", "A=1\r\nLORA_LRWGW_ID=old\r\nB=2",
     "A=1\r\nB=2\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n"},
};

TEST(UpdateDefaultsId, ReplacesTheKeyAndKeepsEveryOtherLine) {
    for (const auto& c : kUpdates) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("defaults"), c.before));
        update_defaults_id(paths_in(dir), kEui);
        EXPECT_EQ(read_file(dir.file("defaults")), c.after);
        EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"defaults"}) << "temporary file left";
    }
}

TEST(UpdateDefaultsId, KeepsThePermissionsOfTheFile) {
    for (mode_t mode : {0600, 0640, 0644}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        ASSERT_TRUE(write_file(dir.file("defaults"), "A=1\n", mode));
        update_defaults_id(paths_in(dir), kEui);
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("defaults").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_file(dir.file("defaults")), "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n");
    }
}

TEST(UpdateDefaultsId, MissingFileIsNotCreated) {
    ScratchDir dir;
    update_defaults_id(paths_in(dir), kEui);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Runs stopped before their rename (a power cut, a kill) leave "<defaults>.<pid>"
// behind: the next run removes those, and nothing else.
TEST(UpdateDefaultsId, RemovesTemporaryFilesOfStoppedRuns) {
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("defaults"), "A=1\n"));
    for (const char* name : {"defaults.1", "defaults.4194303", "defaults.", "defaults.12a",
                             "defaults.bak", "other.12"}) {
        ASSERT_TRUE(write_file(dir.file(name), "LORA_LRWGW_ID=torn"));
    }
    update_defaults_id(paths_in(dir), kEui);
    EXPECT_EQ(read_file(dir.file("defaults")), "A=1\nLORA_LRWGW_ID=021A2BFFFE3C4D5E\n");
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"defaults", "defaults.", "defaults.12a",
                                                           "defaults.bak", "other.12"}));
}

// A save that fails half-way (the folder's file system is full) or at once
// (it is read-only): the defaults file stays as it was, nothing is left.
TEST(UpdateDefaultsId, FailedSaveLeavesTheFileAndNoTemporaryFile) {
    ENTER_PRIVATE_NAMESPACES_OR_SKIP();
    ScratchDir dir;
    const std::string folder = dir.file("etc");
    ASSERT_TRUE(::mkdir(folder.c_str(), 0755) == 0);
    ASSERT_EQ(mount_tmpfs(folder, "size=64k,mode=0755"), "");
    std::string before = "# gateway defaults\n";
    while (before.size() < 40000) {
        before += "LORA_FILLER_" + std::to_string(before.size()) + "=value\n";
    }
    before += "LORA_LRWGW_ID=0000000000000000\n";
    IdsyncPaths paths;
    paths.defaults_file = folder + "/defaults";
    ASSERT_TRUE(write_file(paths.defaults_file, before));

    update_defaults_id(paths, kEui);
    EXPECT_TRUE(read_file(paths.defaults_file) == before) << "defaults changed by a full disk";
    EXPECT_EQ(list_dir(folder), std::set<std::string>{"defaults"}) << "temporary file left";

    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr,
                      MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k"),
              0);
    update_defaults_id(paths, kEui);
    EXPECT_TRUE(read_file(paths.defaults_file) == before)
        << "defaults changed on a read-only folder";
    EXPECT_EQ(list_dir(folder), std::set<std::string>{"defaults"});
    ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
