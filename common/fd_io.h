// Whole reads and writes on file descriptors, and flushes to disk: short
// transfers are continued and a call interrupted by a signal is made again, so
// callers see only a complete transfer or a real error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handles.h"

/// Appends what `fd` yields to `out` until end of file or until `out` holds
/// `limit` bytes, whichever comes first. Returns true at either; false with
/// errno set on a read error (what was read so far stays in `out`).
inline bool read_all(int fd, std::string& out, std::size_t limit = std::string::npos) {
    char chunk[8192];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof chunk, limit - out.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

/// Writes all of `data` to `fd`. Returns true when every byte went out; false
/// with errno set otherwise (ENOSPC, EIO, ...; a write that made no progress
/// counts as EIO).
inline bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// Copies `length` bytes of the file `from`, starting at `offset`, to `to`
/// (read with pread, in pieces, so the offset of `from` is left alone).
/// Returns true; false with errno set on a failure (EIO when `from` ends
/// before `length` bytes).
inline bool copy_at(int from, std::int64_t offset, std::int64_t length, int to) {
    char chunk[8192];
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof chunk));
        const ssize_t n = ::pread(from, chunk, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        if (!write_all(to, {chunk, static_cast<std::size_t>(n)})) {
            return false;
        }
        offset += n;
        length -= n;
    }
    return true;
}

/// Flushes what was written to `fd` to its storage (fsync), making the call
/// again when a signal interrupted it. Returns true; false with errno set
/// otherwise (EIO, ENOSPC, ...: what was written may not survive a power cut).
inline bool sync_to_disk(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

/// The path through which a library that takes paths reaches the file open at
/// `fd` ("/proc/self/fd/<fd>"): the very file checked or created, whatever
/// happens to names in the meantime.
inline std::string proc_fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

/// True when proc_fd_path(fd) leads to the file open at `fd`; false where
/// /proc is not mounted (or something else lies there), so that nothing is
/// read or written by that path.
inline bool proc_fd_reachable(int fd) {
    struct stat by_path {};
    struct stat by_fd {};
    return ::stat(proc_fd_path(fd).c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

/// A file opened for reading by open_regular_file: `fd` holds it, or is -1
/// with `error` (the errno of the open or the fstat) or `not_regular` saying why.
struct RegularFile {
    UniqueFd fd;
    int error = 0;
    bool not_regular = false;
};

/// Opens `path` for reading without blocking, so that a FIFO planted there
/// cannot hang the caller, and keeps it only when it is a regular file; what
/// is not a regular file when looked at first is not opened at all.
inline RegularFile open_regular_file(const std::string& path) {
    RegularFile file;
    // Looked at before it is opened: opening a device node can have effects
    // of its own. What is opened is looked at again below.
    struct stat seen {};
    if (::stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
        file.not_regular = true;
        return file;
    }
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (file.fd.get() < 0 || ::fstat(file.fd.get(), &st) != 0) {
        file.error = errno;
        file.fd.reset();
    } else if (!S_ISREG(st.st_mode)) {
        file.not_regular = true;
        file.fd.reset();
    }
    return file;
}
