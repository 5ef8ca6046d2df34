// Files replaced as a whole (the error record, the list of failed lines):
// private from their creation, never written through what was at the path,
// and nothing left behind when they are not put in place.
#include "replacement_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "scratch_dir.h"

namespace {

// ASSERT in a helper returns from the helper only, so the calling test carries on after a failure
// here.
void expect_private_regular_file(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symlink, so a link left at the path fails the check even if it
    // points to a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is not a regular file";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ReplacementFile, NewPrivateFileWithWhatWasAppended) {
    ScratchDir dir;
    const std::string path = dir.file("uploaderror");
    {
        ReplacementFile file(path);
        ASSERT_EQ(file.append("first block\n\n"), 0);
        ASSERT_EQ(file.append("second block\n\n"), 0);
        // The appended blocks are in the temporary file beside the path until commit renames it.
        EXPECT_FALSE(path_exists(path)) << "in place before commit";
        ASSERT_EQ(file.commit(), 0);
    }
    EXPECT_EQ(read_file(path), "first block\n\nsecond block\n\n");
    expect_private_regular_file(path);
    EXPECT_EQ(list_dir(dir.path()).size(), 1u) << "a temporary file was left behind";

    // Nothing appended: an empty file replaces the old one.
    ReplacementFile empty(path);
    // commit makes the temporary file itself when no append has done so, which is how an empty
    // file comes about.
    ASSERT_EQ(empty.commit(), 0);
    EXPECT_EQ(read_file(path), "");
}

TEST(ReplacementFile, ReplacesAnOlderFileAndAPlantedSymlink) {
    ScratchDir dir;
    const std::string path = dir.file("uploaderror");
    // Longer than the new content, so leftovers would show if the old file were overwritten in
    // place instead of replaced.
    ASSERT_TRUE(write_file(path, "an older, longer record from an earlier run\n\n\n\n", 0644));
    {
        ReplacementFile file(path);
        ASSERT_EQ(file.append("x\n"), 0);
        ASSERT_EQ(file.commit(), 0);
    }
    EXPECT_EQ(read_file(path), "x\n");

    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "keep me\n", 0644));
    ASSERT_EQ(unlink(path.c_str()), 0);
    // rename() replaces the link itself, so the victim must keep its text and the path must become
    // a regular file.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    {
        ReplacementFile file(path);
        ASSERT_EQ(file.append("new\n"), 0);
        ASSERT_EQ(file.commit(), 0);
    }
    EXPECT_EQ(read_file(victim), "keep me\n");
    expect_private_regular_file(path);
    EXPECT_EQ(read_file(path), "new\n");
}

TEST(ReplacementFile, NothingLeftBehindWhenNotPutInPlace) {
    ScratchDir dir;
    const std::string path = dir.file("uploaderror");
    ASSERT_TRUE(write_file(path, "old\n"));
    {
        ReplacementFile dropped(path);
        ASSERT_EQ(dropped.append("never seen\n"), 0);
        // The old file and the temporary one; the destructor then unlinks the latter.
        EXPECT_EQ(list_dir(dir.path()).size(), 2u);
    }
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(list_dir(dir.path()).size(), 1u) << "the uncommitted file was left behind";

    // A folder in the way: the new file is written, the rename fails.
    const std::string blocked = dir.file("blocked");
    // rename() cannot put a regular file onto a directory, so the failure comes in commit, after
    // the data was written and the descriptor closed. The two entries expected afterwards are
    // "uploaderror" and "blocked".
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(blocked + "/inside", "x"));
    ReplacementFile file(blocked);
    ASSERT_EQ(file.append("x"), 0);
    errno = 0;
    EXPECT_EQ(file.commit(), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(list_dir(dir.path()).size(), 2u) << "the temporary file was left behind";

    // A folder that does not exist: the first append fails, and so does the
    // commit, with the same reason.
    ReplacementFile missing(dir.file("missing/uploaderror"));
    EXPECT_EQ(missing.append("x"), -1);
    EXPECT_EQ(errno, ENOENT);
    // Zeroed so that the next check proves commit sets errno itself, from the error kept at the
    // failed append, and does not just leave the earlier value standing.
    errno = 0;
    EXPECT_EQ(missing.commit(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ReplacementFile, AppendsARangeOfAnotherFile) {
    ScratchDir dir;
    // 20000 letters and the 10 bytes of "the part\r\n" make 20010, so copying from offset 10 takes
    // 20000 bytes and must stop before "after".
    std::string source(20000, 'a');
    source += "the part\r\n";
    ASSERT_TRUE(write_file(dir.file("source"), source + "after"));
    const int fd = ::open(dir.file("source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ReplacementFile file(dir.file("copy"));
    ASSERT_EQ(file.append("<"), 0);
    ASSERT_EQ(file.append_from(fd, 10, static_cast<std::int64_t>(source.size()) - 10), 0);
    // Only the 5 bytes of "after" follow offset 20010, so a range of 100 cannot be filled and has
    // to count as a failure, not as a short copy.
    EXPECT_EQ(file.append_from(fd, static_cast<std::int64_t>(source.size()), 100), -1)
        << "a range past the end of the file";
    EXPECT_EQ(file.commit(), -1) << "a file whose writing failed was put in place";
    ::close(fd);
    EXPECT_FALSE(path_exists(dir.file("copy")));

    const int again = ::open(dir.file("source").c_str(), O_RDONLY | O_CLOEXEC);
    // A new object is needed because the first one keeps its error and would refuse every further
    // append and commit.
    ReplacementFile good(dir.file("copy"));
    ASSERT_EQ(good.append_from(again, 10, static_cast<std::int64_t>(source.size()) - 10), 0);
    ASSERT_EQ(good.commit(), 0);
    ::close(again);
    EXPECT_EQ(read_file(dir.file("copy")), source.substr(10));
}

}  // namespace
