// A file that replaces another as a whole: written beside it under a new,
// unpredictable name and then renamed onto it, so that a reader sees the old
// file or the new one, and whatever was at the path (a file, a symlink) is
// replaced, never followed or written through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"

/// The new content of `path`, built up by append and put in place by commit.
/// The new file is made at the first append (or at commit) with mode 0600.
/// One that is never committed, or whose writing failed, is removed when the
/// owner goes out of scope, and the file at `path` stays as it was.
class ReplacementFile {
public:
    explicit ReplacementFile(std::string path) : path_(std::move(path)) {}
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    /// Adds `data` to the new file. 0, or -1 with errno set; after a failure
    /// nothing more is written and commit fails with the same errno.
    int append(std::string_view data);

    /// Adds `length` bytes of the file `fd` from `offset` (read with pread,
    /// in pieces). 0, or -1 as for append.
    int append_from(int fd, std::int64_t offset, std::int64_t length);

    /// Renames the new file onto the path. 0, or -1 with errno set (no new
    /// file is then left behind).
    int commit();

    /// The path that the file replaces.
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    int open();
    int fail(int error);

    std::string path_;
    std::vector<char> temp_path_;  // with its NUL; empty until the new file is made
    UniqueFd fd_;
    int error_ = 0;  // the first failure's errno
};
