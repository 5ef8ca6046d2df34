// Files the operator names: regular files and new names replaced, special
// files and descriptors written through and left as they are, and what a
// folder other users can write may have planted refused.
#include "operator_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "fd_io.h"
#include "handles.h"
#include "scratch_dir.h"

namespace {

// What can be read from `fd` without waiting.
std::string drain(int fd) {
    // The flag goes on the open file description behind `fd` and is left set, so later calls on
    // the same descriptor do not wait either.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char chunk[256];
    ssize_t n;
    // An empty pipe whose writer is still open gives -1 with EAGAIN, which ends the loop just as 0
    // at the end of the stream does. The pipe cases need this: the test keeps its own writer open,
    // and a waiting read would hang after the last byte.
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// lstat looks at the name itself, so a symbolic link shows as S_IFLNK and not as what it leads to.
// A path that cannot be looked at gives 0, which equals none of the types the tests expect.
mode_t file_type(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(OperatorFile, RegularFilesAndNewNamesAreReplacedAtCommit) {
    ScratchDir dir;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "keep me\n"));
    // Four states of a path that all end in a replacement: nothing there, a regular file, a link
    // to one, and a link whose target is missing. For the first and the last, stat fails in
    // open(), and that counts as a free name, not as an error.
    for (const char* name : {"new", "old", "link-to-a-file", "dangling-link"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        if (std::string(name) == "old") {
            // Longer than the five bytes of "line\n", so that a write into the old file without
            // cutting it short would leave a tail for read_file to find.
            ASSERT_TRUE(write_file(path, "an older and longer content\n", 0644));
        } else if (std::string(name) == "link-to-a-file") {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        } else if (std::string(name) == "dangling-link") {
            ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), path.c_str()), 0);
        }
        OperatorFile file(path);
        ASSERT_EQ(file.open(nullptr), OperatorFileStatus::replaced);
        ASSERT_EQ(file.append("line\n"), 0);
        ASSERT_EQ(file.commit(), 0);
        EXPECT_EQ(read_file(path), "line\n");
        // With lstat underneath, S_IFREG shows that the rename took the place of the link itself;
        // a link that had been followed would still be S_IFLNK here.
        EXPECT_EQ(file_type(path), S_IFREG);
    }
    // Neither link was written through: the file behind the first keeps its text, and the missing
    // target of the second has not been created.
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_FALSE(path_exists(dir.file("nowhere")));
}

// A FIFO, a device, a socket and a descriptor get what is appended as it
// comes, and are still there, unchanged in kind, afterwards.
TEST(OperatorFile, SpecialFilesAndDescriptorsAreWrittenThrough) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader must be there before open(). Without one, open_fifo gets ENXIO and tries again
    // every 50 ms, and with no `stop` given that wait would not end. O_NONBLOCK lets this side
    // open although there is no writer yet.
    const UniqueFd fifo_reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(fifo_reader.get(), 0);

    const std::string socket_path = dir.file("socket");
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes size() + 1 bytes: the terminating null must fit
    // too.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The test has one thread, so the connection has to wait in this queue: OperatorFile connects,
    // writes and closes before accept4 is called.
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd pipe_reader(ends[0]);
    // Stays the test's own. open_descriptor works on a duplicate, so commit closes just that one,
    // and the second pipe case can name the same number again.
    const UniqueFd pipe_writer(ends[1]);
    const std::string link_to_fifo = dir.file("link-to-fifo");
    // This link is followed because the folder that holds it is not open to others; the next test
    // has the same kind of link in an open folder.
    ASSERT_EQ(::symlink(fifo.c_str(), link_to_fifo.c_str()), 0);

    const struct {
        const char* name;
        std::string path;
        mode_t type;  // what is at the path afterwards; 0: not looked at
        // Called once for each case, after commit, to fetch what reached the other end.
        std::function<std::string()> received;
    } cases[] = {
        {"FIFO", fifo, S_IFIFO, [&] { return drain(fifo_reader.get()); }},
        {"link to a FIFO in a private folder", link_to_fifo, S_IFLNK,
         [&] { return drain(fifo_reader.get()); }},
        {"socket", socket_path, S_IFSOCK,
         [&] {
             // By now commit has closed the sending end, so the stream ends after the text and the
             // read does not wait for more.
             const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
             std::string out;
             (void)read_all(accepted.get(), out);
             return out;
         }},
        {"/dev/fd/N of a pipe", "/dev/fd/" + std::to_string(pipe_writer.get()), 0,
         [&] { return drain(pipe_reader.get()); }},
        {"/proc/self/fd/N of a pipe", "/proc/self/fd/" + std::to_string(pipe_writer.get()), 0,
         [&] { return drain(pipe_reader.get()); }},
        {"/dev/null", "/dev/null", S_IFCHR, [] { return std::string("line\n"); }},
    };
    // The null device keeps nothing, so its row returns the expected text by itself; what counts
    // there is that open, append and commit succeed and that the device is still in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope destroys the OperatorFile before the checks, so they also cover what
            // its destructor does to the path.
            OperatorFile file(c.path);
            ASSERT_EQ(file.open(nullptr), OperatorFileStatus::written_through)
                << std::strerror(file.error());
            ASSERT_EQ(file.append("line\n"), 0);
            ASSERT_EQ(file.commit(), 0);
        }
        EXPECT_EQ(c.received(), "line\n");
        if (c.type != 0) {
            EXPECT_EQ(file_type(c.path), c.type);
        }
    }
    // The exact set shows two things: no special file or link was removed, and no temporary file
    // was left beside them.
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"fifo", "link-to-fifo", "socket"}));
}

// In a folder that other users can write, a link to a special file and
// another user's special file are refused; one's own FIFO there is used.
TEST(OperatorFile, WhatAnOpenFolderMayHavePlantedIsRefused) {
    ScratchDir dir;
    const std::string open = dir.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, chmod's is not, so the write bits for group and others are
    // certain to be set. open_to_others looks at those bits and the owner; the sticky bit does not
    // make a folder count as private.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    const std::string own_fifo = open + "/own-fifo";
    ASSERT_EQ(::mkfifo(own_fifo.c_str(), 0600), 0);
    const UniqueFd reader(::open(own_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string link = open + "/link-to-null";
    // The link is refused for where it lies. open_special checks the folder of the link before it
    // looks at the owner of the target, so it does not matter whose device this is.
    ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
    {
        OperatorFile file(link);
        EXPECT_EQ(file.open(nullptr), OperatorFileStatus::refused_link);
        // The kind is that of the link's target, and it is set before the refusal so that a
        // message can name it.
        EXPECT_STREQ(file.kind(), "a character device");
    }
    {
        // The same open folder, but the FIFO belongs to the effective user, so the owner check
        // passes without asking about the folder.
        OperatorFile file(own_fifo);
        ASSERT_EQ(file.open(nullptr), OperatorFileStatus::written_through);
        ASSERT_EQ(file.append("mine\n"), 0);
        ASSERT_EQ(file.commit(), 0);
        EXPECT_EQ(drain(reader.get()), "mine\n");
    }
    // The checks above have run by this point; the skip leaves out just the part that needs chown.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a FIFO to another user needs root";
    }
    const std::string their_fifo = open + "/their-fifo";
    ASSERT_EQ(::mkfifo(their_fifo.c_str(), 0666), 0);
    // Any owner other than the effective user, here 0, would do.
    ASSERT_EQ(::chown(their_fifo.c_str(), 65534, 65534), 0);
    // A reader, so that a wrongly accepted FIFO fails the test instead of hanging it.
    const UniqueFd their_reader(::open(their_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string private_link = dir.file("link-to-their-fifo");
    // This link lies in the scratch folder and so passes the link check. The owner check then uses
    // the folder of the resolved path, which is the open one, so the answer is refused_owner and
    // not refused_link.
    ASSERT_EQ(::symlink(their_fifo.c_str(), private_link.c_str()), 0);
    for (const std::string& path : {their_fifo, private_link}) {
        SCOPED_TRACE(path);
        OperatorFile file(path);
        EXPECT_EQ(file.open(nullptr), OperatorFileStatus::refused_owner);
        EXPECT_STREQ(file.kind(), "a FIFO");
    }
    EXPECT_EQ(file_type(their_fifo), S_IFIFO);
}

TEST(OperatorFile, TheInputItselfAndUnwritableTargetsFail) {
    ScratchDir dir;
    const std::string list = dir.file("nodes.csv");
    ASSERT_TRUE(write_file(list, "ABP\n"));
    const std::string link = dir.file("link-to-list");
    ASSERT_EQ(::symlink(list.c_str(), link.c_str()), 0);
    struct stat input {};
    ASSERT_EQ(::stat(list.c_str(), &input), 0);
    // Device and inode are compared, not names: stat follows the link, so both paths give the same
    // pair. The answer comes before a replacement is set up, which would otherwise be renamed over
    // the list being read.
    for (const std::string& path : {list, link}) {
        OperatorFile file(path);
        EXPECT_EQ(file.open(&input), OperatorFileStatus::is_input) << path;
    }

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const UniqueFd fifo_input(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(::fstat(fifo_input.get(), &input), 0);
    // This descriptor is open for reading only, yet the answer is is_input and not failed:
    // open_descriptor compares with the input before it looks at the access mode.
    OperatorFile same_fifo("/dev/fd/" + std::to_string(fifo_input.get()));
    EXPECT_EQ(same_fifo.open(&input), OperatorFileStatus::is_input);
    OperatorFile named_fifo(fifo);
    EXPECT_EQ(named_fifo.open(&input), OperatorFileStatus::is_input);

    // Opened with no input to compare with, so the read-only FIFO descriptor now gets as far as
    // the access mode check and fails with EBADF. The row with 999 relies on no descriptor of that
    // number being open.
    const struct {
        std::string path;
        int error;
    } unwritable[] = {
        {dir.path(), EISDIR},
        {"/dev/fd/" + std::to_string(fifo_input.get()), EBADF},  // open for reading only
        {"/dev/fd/999", EBADF},
    };
    for (const auto& c : unwritable) {
        SCOPED_TRACE(c.path);
        OperatorFile file(c.path);
        EXPECT_EQ(file.open(nullptr), OperatorFileStatus::failed);
        EXPECT_EQ(file.error(), c.error);
        // After a failed open, error() is not 0 and there is no replacement, so append and commit
        // both return -1 without writing.
        EXPECT_EQ(file.append("x"), -1);
        EXPECT_EQ(file.commit(), -1);
    }
}

// A write-through target that goes away: the first failure is kept and
// returned by commit.
TEST(OperatorFile, AFailedWriteThroughIsToldAtCommit) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    OperatorFile file("/dev/fd/" + std::to_string(writer.get()));
    ASSERT_EQ(file.open(nullptr), OperatorFileStatus::written_through);
    // The last reader goes while both writers, the test's and the duplicate inside `file`, stay
    // open: the next write finds a broken pipe.
    reader.reset();
    struct sigaction ignore {};
    struct sigaction old {};
    // The default action of SIGPIPE would end the test process at the first append; ignored, the
    // write returns EPIPE instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    EXPECT_EQ(file.append("lost\n"), -1);
    // Does not reach the pipe: the first failure closed the duplicate and stored EPIPE, and fail()
    // keeps the first error.
    EXPECT_EQ(file.append("lost too\n"), -1);
    // Cleared so that the EPIPE below must have been set by commit and is not left over from
    // append.
    errno = 0;
    EXPECT_EQ(file.commit(), -1);
    EXPECT_EQ(errno, EPIPE);
    ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
