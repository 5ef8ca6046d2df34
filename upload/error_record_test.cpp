#include "error_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"

namespace {

const std::string kLine = "ABP,2601F2A,p,a,000102030405060708090A0B0C0D0E0F,k";
const std::string kRecord =
    "Error : Line 4 - Devaddr 2601F2A format error or network server node list is full\n" + kLine +
    "\n\n";

TEST(ErrorRecordText, ThreeFormsExactBytes) {
    const std::string line = "ABP,2601F2A,p,a,k1,k2";
    EXPECT_EQ(error_record_text(RecordForm::format_error, 3, "", "abp,x"),
              "Error : Line 3 - format error\nabp,x\n\n");
    EXPECT_EQ(error_record_text(RecordForm::device_error, 12, "2601F2A", line),
              "Error : Line 12 - Devaddr 2601F2A format error or network server node list is "
              "full\n" +
                  line + "\n\n");
    EXPECT_EQ(error_record_text(RecordForm::server_unreachable, 1, "70B3D57ED0001234", "OTAA,x"),
              "Error : Line 1 - Devaddr 70B3D57ED0001234 not registered, network server "
              "unreachable\nOTAA,x\n\n");
}

TEST(WriteErrorRecord, NewPrivateFileWithTheRecord) {
    ScratchDir dir;
    const std::string path = dir.file("uploaderror");
    ASSERT_EQ(write_error_record(path, RecordForm::device_error, 4, "2601F2A", kLine), 0);
    EXPECT_EQ(read_file(path), kRecord);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(list_dir(dir.path()).size(), 1u) << "a temporary file was left behind";
}

TEST(WriteErrorRecord, ReplacesAnOlderRecordAndAPlantedSymlink) {
    ScratchDir dir;
    const std::string path = dir.file("uploaderror");
    ASSERT_TRUE(write_file(path, "an older, longer record from an earlier run\n\n\n\n", 0644));
    ASSERT_EQ(write_error_record(path, RecordForm::format_error, 1, "", "x"), 0);
    EXPECT_EQ(read_file(path), "Error : Line 1 - format error\nx\n\n");

    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "keep me\n", 0644));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(write_error_record(path, RecordForm::device_error, 4, "2601F2A", kLine), 0);
    EXPECT_EQ(read_file(victim), "keep me\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the symlink was not replaced";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path), kRecord);
}

TEST(WriteErrorRecord, FailsCleanlyWhenThePathCannotBeReplaced) {
    ScratchDir dir;
    // A folder in the way: the temporary file is written, the rename fails.
    const std::string path = dir.file("uploaderror");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir.file("uploaderror/inside"), "x"));
    errno = 0;
    EXPECT_EQ(write_error_record(path, RecordForm::format_error, 1, "", "x"), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(list_dir(dir.path()).size(), 1u) << "the temporary file was left behind";
    // A folder that does not exist.
    EXPECT_EQ(
        write_error_record(dir.file("missing/uploaderror"), RecordForm::format_error, 1, "", "x"),
        -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
