// Owners of the descriptors and FILE streams the programs open: whatever path
// a function leaves by, what it opened is closed exactly once.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

/// Owns one file descriptor (-1: none) and closes it when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    /// The descriptor, still owned; -1 when there is none.
    [[nodiscard]] int get() const noexcept { return fd_; }
    /// Closes the descriptor held (its result unlooked at) and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    /// Gives the descriptor up without closing it, to an owner that takes it
    /// over (the HTTP daemon of netserver-sim closes its listening socket).
    /// Returns it; -1 when there was none.
    int release() noexcept { return std::exchange(fd_, -1); }
    /// Closes the descriptor for callers that must know whether the close
    /// succeeded (a write may only be reported there): 0, or -1 with errno.
    /// A close interrupted by a signal counts as done: Linux has released the
    /// descriptor by then, and calling close again could close another one.
    int close() noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : -1;
        fd_ = -1;
        return rc != 0 && errno == EINTR ? 0 : rc;
    }

private:
    int fd_;
};

/// A pipe's two ends, each closed when it goes out of scope.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

/// Makes a pipe whose ends are closed on exec, into `pipe` (whatever it held
/// is closed). Returns true; false with errno set when the pipe cannot be
/// made (EMFILE, ENFILE), `pipe` then holding nothing.
inline bool open_pipe(Pipe& pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        pipe.read_end.reset();
        pipe.write_end.reset();
        errno = error;
        return false;
    }
    pipe.read_end.reset(ends[0]);
    pipe.write_end.reset(ends[1]);
    return true;
}

/// Closes a FILE stream owned by a std::unique_ptr, its result unlooked at: a
/// writer that must know whether the close succeeded closes the stream itself
/// (fclose of release()).
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
/// A FILE stream closed when it goes out of scope.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
