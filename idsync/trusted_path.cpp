#include "trusted_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The parts of `path` between its slashes, empty ones left out.
std::deque<std::string> parts_of(std::string_view path) {
    std::deque<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return parts;
}

std::string path_of(const std::vector<std::string>& walked) {
    std::string path;
    for (const std::string& part : walked) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

// The walk so far: the folder reached, open, and its parts from "/".
struct Position {
    UniqueFd folder;
    std::vector<std::string> walked;
};

WalkResult stop(WalkOutcome outcome, std::string where, int error = 0) {
    WalkResult result;
    result.outcome = outcome;
    result.where = std::move(where);
    result.error = error;
    return result;
}

// Takes `opened` (a folder reached from the one before) as the new position
// when it may be trusted; `where` names it.
WalkResult enter(Position& at, int opened, const std::string& where) {
    UniqueFd folder(opened);
    struct stat st {};
    if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) {
        return stop(WalkOutcome::failed, where, errno);
    }
    if (!trusted_folder(st)) {
        WalkResult result = stop(WalkOutcome::untrusted, where);
        result.mode = static_cast<unsigned>(st.st_mode & 07777);
        result.owner = static_cast<unsigned>(st.st_uid);
        return result;
    }
    at.folder = std::move(folder);
    return stop(WalkOutcome::reached, "");
}

WalkResult enter_root(Position& at) {
    at.walked.clear();
    return enter(at, ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), "/");
}

}  // namespace

bool trusted_folder(const struct stat& st) {
    const bool trusted_owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return trusted_owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// A walk under way: where it is, what is left of the path, the links taken.
struct Walk {
    Position at;
    std::deque<std::string> todo;
    int links = 0;
    std::string name = ".";  // the last part reached; "." for a path that ends in "." or ".."
    bool done = false;       // the file's folder is reached
};

WalkResult go_on() {
    return stop(WalkOutcome::reached, "");
}

// ".." steps back to the folder walked through (from "/", to "/").
WalkResult step_back(Walk& walk) {
    walk.name = ".";
    if (!walk.at.walked.empty()) {
        walk.at.walked.pop_back();
    }
    return enter(walk.at, ::openat(walk.at.folder.get(), "..", kFolderFlags),
                 path_of(walk.at.walked));
}

// The link `part` of the folder reached: the walk goes on along its target,
// from "/" for an absolute one.
WalkResult follow_link(Walk& walk, const std::string& part, const std::string& here) {
    if (++walk.links > kMaxWalkLinks) {
        return stop(WalkOutcome::too_many_links, here);
    }
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(walk.at.folder.get(), part.c_str(), text, sizeof text);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        return stop(WalkOutcome::failed, here, length < 0 ? errno : ENAMETOOLONG);
    }
    const std::string_view target(text, static_cast<size_t>(length));
    std::deque<std::string> parts = parts_of(target);
    walk.todo.insert(walk.todo.begin(), parts.begin(), parts.end());
    return target.starts_with('/') ? enter_root(walk.at) : go_on();
}

// One part of the path: a folder to enter, a link to follow, or the file.
WalkResult step(Walk& walk, const std::string& part) {
    if (part == ".") {
        walk.name = ".";
        return go_on();
    }
    if (part == "..") {
        return step_back(walk);
    }
    std::vector<std::string> next = walk.at.walked;
    next.push_back(part);
    const std::string here = path_of(next);
    struct stat st {};
    if (::fstatat(walk.at.folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && walk.todo.empty()) {
            walk.name = part;  // the file itself is missing: its folder is reached
            walk.done = true;
            return go_on();
        }
        return stop(errno == ENOENT ? WalkOutcome::missing : WalkOutcome::failed, here,
                    errno == ENOENT ? 0 : errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return follow_link(walk, part, here);
    }
    if (walk.todo.empty()) {
        walk.name = part;  // the file: its folder is reached
        walk.done = true;
        return go_on();
    }
    if (!S_ISDIR(st.st_mode)) {
        return stop(WalkOutcome::not_folder, here);
    }
    WalkResult entered =
        enter(walk.at, ::openat(walk.at.folder.get(), part.c_str(), kFolderFlags), here);
    if (entered.outcome == WalkOutcome::reached) {
        walk.at.walked = std::move(next);
    }
    return entered;
}

}  // namespace

WalkResult walk_trusted(const std::string& path) {
    std::string absolute = path;
    if (!path.starts_with('/')) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return stop(WalkOutcome::failed, ".", errno);
        }
        absolute = std::string(cwd) + "/" + path;
    }
    Walk walk;
    walk.todo = parts_of(absolute);
    if (walk.todo.empty()) {
        return stop(WalkOutcome::not_folder, "/");
    }
    if (WalkResult entered = enter_root(walk.at); entered.outcome != WalkOutcome::reached) {
        return entered;
    }
    while (!walk.todo.empty() && !walk.done) {
        const std::string part = std::move(walk.todo.front());
        walk.todo.pop_front();
        if (WalkResult stepped = step(walk, part); stepped.outcome != WalkOutcome::reached) {
            return stepped;
        }
    }
    WalkResult result = go_on();
    result.through_link = walk.links > 0;
    result.folder = std::move(walk.at.folder);
    result.folder_path = path_of(walk.at.walked);
    result.name = walk.name;
    return result;
}
