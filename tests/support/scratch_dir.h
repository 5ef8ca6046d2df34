// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <sys/types.h>
#include <set>
#include <string>

#include "handles.h"

class ScratchDir {
public:
    /// Makes a new folder below $TMPDIR (or /tmp), or below `parent` when given.
    explicit ScratchDir(const std::string& parent = "");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    /// The folder's path; empty when it could not be made.
    [[nodiscard]] const std::string& path() const { return path_; }
    /// The path of `name` inside the folder.
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// A folder for scratch folders that only root or this user can write, as
/// every folder above it: /run/gwtest for root, ~/.cache/gwtest for others
/// (made when missing). Programs that refuse files below folders that other
/// users could write (/tmp is one) accept files in scratch folders made here.
/// Empty when it cannot be had.
std::string trusted_scratch_parent();

/// Counts the opens of the file at `path` from its making on (inotify's
/// IN_OPEN, queued as the open is made: a look by stat() or O_PATH is none).
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path);
    /// False when the file cannot be watched (the reason is in errno).
    [[nodiscard]] bool watching() const { return fd_.get() >= 0; }
    /// The opens seen so far, all of them counted once.
    int opens();

private:
    UniqueFd fd_;
    int opens_ = 0;
};

/// Writes `content` to `path` (created or truncated) with `mode`; false on failure.
bool write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
/// The whole content of `path`; `ok` (when given) tells whether it could be read.
std::string read_file(const std::string& path, bool* ok = nullptr);
/// True when something (a file, a folder, a dangling symlink) is at `path`.
bool path_exists(const std::string& path);
/// The names in the folder `dir` (without "." and ".."); empty when it cannot be read.
std::set<std::string> list_dir(const std::string& dir);
/// Removes `path` and, for a folder, everything below it.
void remove_tree(const std::string& path);
