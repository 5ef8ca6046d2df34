// Owners of the descriptors and FILE streams the programs open: whatever path
// a function leaves by, what it opened is closed exactly once.
#pragma once

#include <unistd.h>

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
    /// Closes the descriptor for callers that must know whether the close
    /// succeeded (a write may only be reported there): 0, or -1 with errno.
    int close() noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : -1;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

/// Closes a FILE stream owned by a std::unique_ptr, its result unlooked at: a
/// writer that must know whether the close succeeded closes the stream itself
/// (fclose of release()).
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
/// A FILE stream closed when it goes out of scope.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
