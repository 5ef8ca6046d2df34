/*
 * Gives tests temporary folders and small file helpers that report failure through a return value
 * or an empty path instead of throwing. A ScratchDir makes its folder in the constructor and hands
 * it to remove_tree in the destructor; trusted_scratch_parent supplies a parent for it.
 * OpenCounter keeps a non-blocking inotify descriptor, and each call of opens() drains it into a
 * running total.
 */
#include "scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "fd_io.h"
#include "handles.h"

namespace {

// Closes a folder stream owned by a std::unique_ptr.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

ScratchDir::ScratchDir(const std::string& parent) {
    std::string base = parent;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = base + "/gwtest.XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated copy. When
    // it fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) {
        path_ = buffer.data();
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) {
        remove_tree(path_);
    }
}

std::string trusted_scratch_parent() {
    std::string base;
    if (::geteuid() == 0) {
        base = "/run";
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/') {
            return "";
        }
        base = std::string(home) + "/.cache";
        ::mkdir(base.c_str(), 0700);
    }
    std::string parent = base + "/gwtest";
    ::mkdir(parent.c_str(), 0755);
    // Trusted only when it is ours and nobody else may write it.
    struct stat st {};
    // The mkdir calls also fail when the folder already exists, so this check decides instead.
    // lstat sees a symlink as a symlink, not as the folder behind it. Mode 0755 passes, 0775 does
    // not.
    if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "";
    }
    return parent;
}

OpenCounter::OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) < 0) {
        fd_.reset();
    }
}

int OpenCounter::opens() {
    alignas(inotify_event) char buffer[4096];
    ssize_t length = 0;
    // On an empty queue the non-blocking read returns -1, which ends the loop.
    while (fd_.get() >= 0 && (length = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opens_ += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            // Records vary in length: the step covers the header and the len bytes of name after
            // it.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opens_;
}

bool write_file(const std::string& path, const std::string& content, mode_t mode) {
    // The umask may take bits from this mode, and an existing file keeps its old one, so fchmod
    // sets it again after the write.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0 || !write_all(fd.get(), content)) {
        return false;
    }
    ::fchmod(fd.get(), mode);
    return fd.close() == 0;
}

std::string read_file(const std::string& path, bool* ok) {
    std::string content;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const bool read = fd.get() >= 0 && read_all(fd.get(), content);
    if (ok != nullptr) {
        *ok = read;
    }
    return content;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) {
        return names;
    }
    while (const dirent* entry = ::readdir(d.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    return names;
}

// FTW_DEPTH reaches a folder after its contents, when it can be empty. FTW_PHYS removes symlinks
// without following them, and FTW_MOUNT stays on one file system.
void remove_tree(const std::string& path) {
    ::nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW*) {
            (void)::remove(entry);  // what cannot be removed stays; the walk goes on
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}
