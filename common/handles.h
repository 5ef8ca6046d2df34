// Owners of the descriptors and FILE streams the programs open: whatever path
// a function leaves by, what it opened is closed exactly once.
#pragma once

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
    int get() const noexcept { return fd_; }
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

/// Closes a FILE stream owned by a std::unique_ptr.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
/// A FILE stream closed when it goes out of scope.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
