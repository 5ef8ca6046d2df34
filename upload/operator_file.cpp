#include "operator_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fd_io.h"

namespace {

// The descriptor that `path` names: "-" and /dev/stdout are 1, /dev/stderr
// 2, /dev/stdin 0, /dev/fd/N and /proc/self/fd/N are N; -1 for any other
// path. Writing to the descriptor itself also reaches a socket or a pipe,
// which opening the name again would not (or would, as a new reader).
int named_descriptor(std::string_view path) {
    if (path == "-" || path == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (path == "/dev/stderr") {
        return STDERR_FILENO;
    }
    if (path == "/dev/stdin") {
        return STDIN_FILENO;
    }
    for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(folder)) {
            continue;
        }
        const std::string_view digits = path.substr(folder.size());
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return -1;
        }
        int n = 0;
        for (const char c : digits) {
            n = n * 10 + (c - '0');
        }
        return n;
    }
    return -1;
}

bool is_special(mode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

const char* kind_of(mode_t mode) {
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    return "a regular file";
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// True when users other than this one (and root) may add or rename entries
// of `folder`: it is group- or world-writable, or belongs to another user.
// A folder that cannot be looked at counts as open.
bool open_to_others(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return true;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

// The run's input itself: the same regular file or FIFO. A terminal or a
// socket may well be both the input and the output.
bool same_as_input(const struct stat& st, const struct stat* input) {
    const auto joinable = [](mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode); };
    return input != nullptr && joinable(st.st_mode) && joinable(input->st_mode) &&
           st.st_dev == input->st_dev && st.st_ino == input->st_ino;
}

// Connects to the socket at `path`, a stream one or else a datagram one.
int connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            return -1;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd.release();
        }
        if (errno != EPROTOTYPE) {
            return -1;
        }
    }
    return -1;
}

// Opens the FIFO at `path` for writing once it has a reader. Rather than
// block in open(), where a signal that comes just before the call would be
// missed, it tries without blocking every 50 ms and asks `stop` in between:
// true gives up with EINTR.
int open_fifo(const std::string& path, bool (*stop)()) {
    constexpr timespec kPause{.tv_sec = 0, .tv_nsec = 50'000'000};
    while (true) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // Writes wait for the reader from now on.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                const int error = errno;
                ::close(fd);
                errno = error;
                return -1;
            }
            return fd;
        }
        if (errno != ENXIO && errno != EINTR) {
            return -1;
        }
        if (stop != nullptr && stop()) {
            errno = EINTR;
            return -1;
        }
        (void)::nanosleep(&kPause, nullptr);
    }
}

}  // namespace

int OperatorFile::fail(int error) {
    if (error_ == 0) {
        error_ = error;
    }
    through_.reset();
    errno = error_;
    return -1;
}

OperatorFileStatus OperatorFile::open_descriptor(int descriptor, const struct stat* input) {
    struct stat st {};
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fstat(descriptor, &st) != 0) {
        error_ = errno;
        return OperatorFileStatus::failed;
    }
    kind_ = kind_of(st.st_mode);
    if (same_as_input(st, input)) {
        return OperatorFileStatus::is_input;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        error_ = EBADF;
        return OperatorFileStatus::failed;
    }
    through_.reset(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
    if (through_.get() < 0) {
        error_ = errno;
        return OperatorFileStatus::failed;
    }
    return OperatorFileStatus::written_through;
}

// The path, or the file a symbolic link leads to, is a special file.
OperatorFileStatus OperatorFile::open_special(const struct stat* input, bool (*stop)()) {
    struct stat named {};
    struct stat target {};
    if (::lstat(path_.c_str(), &named) != 0 || ::stat(path_.c_str(), &target) != 0) {
        error_ = errno;
        return OperatorFileStatus::failed;
    }
    kind_ = kind_of(target.st_mode);
    if (S_ISLNK(named.st_mode) && open_to_others(folder_of(path_))) {
        return OperatorFileStatus::refused_link;
    }
    // Where the file really lies (the end of the links), opened there without
    // following a link that may since have been put in its place.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr),
                                                           &std::free);
    if (!real) {
        error_ = errno;
        return OperatorFileStatus::failed;
    }
    const std::string real_path = real.get();
    const auto refused = [&](const struct stat& st) {
        return st.st_uid != ::geteuid() && open_to_others(folder_of(real_path));
    };
    if (refused(target)) {
        return OperatorFileStatus::refused_owner;
    }
    if (same_as_input(target, input)) {
        return OperatorFileStatus::is_input;
    }
    if (S_ISSOCK(target.st_mode)) {
        through_.reset(connect_socket(real_path));
    } else {
        through_.reset(
            S_ISFIFO(target.st_mode)
                ? open_fifo(real_path, stop)
                : ::open(real_path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat opened {};
    if (through_.get() < 0 || ::fstat(through_.get(), &opened) != 0) {
        error_ = errno;
        through_.reset();
        return OperatorFileStatus::failed;
    }
    if (S_ISSOCK(target.st_mode)) {
        return OperatorFileStatus::written_through;
    }
    if (opened.st_dev != target.st_dev || opened.st_ino != target.st_ino) {
        // Swapped for another file between the look and the open.
        through_.reset();
        error_ = EAGAIN;
        return OperatorFileStatus::failed;
    }
    return refused(opened) ? OperatorFileStatus::refused_owner
                           : OperatorFileStatus::written_through;
}

OperatorFileStatus OperatorFile::open(const struct stat* input, bool (*stop)()) {
    if (const int descriptor = named_descriptor(path_); descriptor >= 0) {
        return open_descriptor(descriptor, input);
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        if (is_special(st.st_mode)) {
            return open_special(input, stop);
        }
        kind_ = kind_of(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            error_ = EISDIR;
            return OperatorFileStatus::failed;
        }
        if (same_as_input(st, input)) {
            return OperatorFileStatus::is_input;
        }
    }
    // A regular file, a name not taken yet, or a link that leads nowhere: a
    // new file renamed over whatever is at the path.
    replacement_.emplace(path_);
    return OperatorFileStatus::replaced;
}

int OperatorFile::append(std::string_view data) {
    if (replacement_) {
        return replacement_->append(data);
    }
    if (error_ != 0 || through_.get() < 0) {
        return fail(error_ != 0 ? error_ : EBADF);
    }
    return write_all(through_.get(), data) ? 0 : fail(errno);
}

int OperatorFile::append_from(int fd, std::int64_t offset, std::int64_t length) {
    if (replacement_) {
        return replacement_->append_from(fd, offset, length);
    }
    if (error_ != 0 || through_.get() < 0) {
        return fail(error_ != 0 ? error_ : EBADF);
    }
    return copy_at(fd, offset, length, through_.get()) ? 0 : fail(errno);
}

int OperatorFile::commit() {
    if (replacement_) {
        return replacement_->commit();
    }
    if (error_ != 0 || through_.get() < 0) {
        return fail(error_ != 0 ? error_ : EBADF);
    }
    return through_.close() == 0 ? 0 : fail(errno);
}
