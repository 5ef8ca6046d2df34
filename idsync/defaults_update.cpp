#include "defaults_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error_text.h"
#include "fd_io.h"
#include "handles.h"
#include "path_text.h"
#include "qconfig_table_ptr.h"

namespace {

constexpr char kIdKey[] = "LORA_LRWGW_ID";
// The temporary file is "<name>.station-id-sync-<pid>.tmp": a shape that no
// operator gives a backup, so that the sweep of leftovers can never take one.
constexpr std::string_view kTempMark = ".station-id-sync-";
constexpr std::string_view kTempEnd = ".tmp";
constexpr int kMaxLinks = 8;

// Why an update or a look stops before its end.
struct Stop {
    DefaultsOutcome outcome;
    std::string why;
};
// No value: all went well, go on.
using Checked = std::optional<Stop>;

std::string in_folder(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Another user who can write the folder could plant a name at the temporary
// file's, or swap the file or a link that leads to it: nothing is stored there.
// Root and the effective user are trusted; nobody else may write the folder.
Checked check_folder(const struct stat& st, const std::string& folder) {
    const bool trusted_owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (trusted_owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return std::nullopt;
    }
    char detail[64];
    (void)std::snprintf(detail, sizeof detail, " (mode %04o, owner %u)",
                        static_cast<unsigned>(st.st_mode & 07777),
                        static_cast<unsigned>(st.st_uid));
    return Stop{DefaultsOutcome::refused,
                "the folder " + folder + " could be written by other users" + detail};
}

// One step along a symlink at `link`: its folder must be safe, since whoever
// can write it can aim the link anywhere. `next` is where the link leads.
Checked follow_link(const std::string& link, std::string& next) {
    const std::string folder = folder_of(link);
    struct stat folder_st {};
    if (::stat(folder.c_str(), &folder_st) != 0) {
        return Stop{DefaultsOutcome::failed, with_errno("cannot look at " + folder, errno)};
    }
    if (auto unsafe = check_folder(folder_st, folder)) {
        return unsafe;
    }
    char text[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), text, sizeof text);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        return Stop{DefaultsOutcome::failed,
                    with_errno("cannot read the link " + link, length < 0 ? errno : ENAMETOOLONG)};
    }
    const std::string points_to(text, static_cast<size_t>(length));
    next = points_to.starts_with('/') ? points_to : in_folder(folder, points_to);
    return std::nullopt;
}

// What stops at `current`, reached from `given` through links (or not), when
// it is missing or not a regular file.
Stop stop_at(DefaultsOutcome outcome, const std::string& given, const std::string& current) {
    const bool missing = outcome == DefaultsOutcome::missing;
    if (current == given) {
        return Stop{outcome, missing ? "there is no such file" : "it is not a regular file"};
    }
    return Stop{outcome,
                "its link leads to " + current +
                    (missing ? ", which does not exist" : ", which is not a regular file")};
}

// Follows the symlinks at `given` to the file they lead to, checking the folder
// of every link on the way. On success `target` is the path of a regular file
// (when it was looked at) that is no symlink.
Checked resolve_links(const std::string& given, std::string& target) {
    std::string current = given;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                return stop_at(DefaultsOutcome::missing, given, current);
            }
            return Stop{DefaultsOutcome::failed,
                        with_errno("cannot read " + (current == given ? "it" : current), errno)};
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) {
                return stop_at(DefaultsOutcome::refused, given, current);
            }
            target = current;
            return std::nullopt;
        }
        if (links == kMaxLinks) {
            return Stop{DefaultsOutcome::refused, "more than 8 symbolic links lead to it"};
        }
        std::string next;
        if (auto stop = follow_link(current, next)) {
            return stop;
        }
        current = std::move(next);
    }
}

// The defaults file as opened for reading: its folder and the file itself, both
// by descriptor, so that what is checked is what is read and replaced.
struct OpenedDefaults {
    std::string folder_path;
    std::string name;  // in that folder
    UniqueFd folder;
    UniqueFd file;
    struct stat st {};
};

// Opens the file that `given` names or leads to, and its folder; refuses
// anything but a regular file in a folder that only trusted users can write.
Checked open_defaults(const std::string& given, OpenedDefaults& out) {
    std::string target;
    if (auto stop = resolve_links(given, target)) {
        return stop;
    }
    const std::string named = target == given ? "it" : target;
    out.folder_path = folder_of(target);
    out.name = name_of(target);
    out.folder.reset(::open(out.folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder_st {};
    if (out.folder.get() < 0 || ::fstat(out.folder.get(), &folder_st) != 0) {
        return Stop{DefaultsOutcome::failed, with_errno("cannot open " + out.folder_path, errno)};
    }
    if (auto unsafe = check_folder(folder_st, out.folder_path)) {
        return unsafe;
    }
    // Without blocking: a FIFO put there since the look above must not stall
    // the run. Without following: the file looked at is the one read.
    out.file.reset(::openat(out.folder.get(), out.name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (out.file.get() < 0) {
        if (errno == ENOENT) {
            return Stop{DefaultsOutcome::missing, "there is no such file"};
        }
        return Stop{DefaultsOutcome::failed, with_errno("cannot open " + named, errno)};
    }
    if (::fstat(out.file.get(), &out.st) != 0) {
        return Stop{DefaultsOutcome::failed, with_errno("cannot look at " + named, errno)};
    }
    if (!S_ISREG(out.st.st_mode)) {
        return Stop{DefaultsOutcome::refused, "it is not a regular file"};
    }
    return std::nullopt;
}

// The path through which the library reaches the file open at `fd`: the very
// file checked or created, whatever happens to names in the meantime.
std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

QconfigTablePtr load_table(const OpenedDefaults& opened) {
    return QconfigTablePtr(qconfig_parse_file_2(nullptr, fd_path(opened.file.get()).c_str(), '=',
                                                QCONFIG_TRIM_BLANKS));
}

std::vector<std::string> ids_in(const qconfig_table* table) {
    std::vector<std::string> ids;
    const int32_t count = qconfig_table_entry_count(table);
    for (int32_t i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* value = nullptr;
        if (qconfig_table_entry(table, i, &name, &value) == 0 && std::strcmp(name, kIdKey) == 0) {
            ids.emplace_back(value);
        }
    }
    return ids;
}

bool is_temporary_name(std::string_view name, const std::string& defaults_name) {
    if (!name.starts_with(defaults_name) ||
        !name.substr(defaults_name.size()).starts_with(kTempMark) || !name.ends_with(kTempEnd)) {
        return false;
    }
    const std::size_t start = defaults_name.size() + kTempMark.size();
    if (name.size() < start + kTempEnd.size()) {
        return false;
    }
    const std::string_view pid = name.substr(start, name.size() - start - kTempEnd.size());
    return !pid.empty() && pid.size() <= 10 &&
           pid.find_first_not_of("0123456789") == std::string_view::npos;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A run stopped between its save and its rename (a power cut, a kill) leaves
// its temporary file behind, and no later run has the same name unless it has
// the same pid (after a reboot): remove such leftovers before writing a new
// one, so that at most one is ever there. Only regular files of exactly the
// temporary shape are removed: whatever else is there, the program did not make.
void remove_leftover_temporaries(const OpenedDefaults& opened) {
    const int listing = ::openat(opened.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    const std::unique_ptr<DIR, DirClose> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);  // fdopendir took no ownership
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        struct stat st {};
        if (is_temporary_name(entry->d_name, opened.name) &&
            ::fstatat(opened.folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            ::unlinkat(opened.folder.get(), entry->d_name, 0);
        }
    }
}

// Saves `table` into a new private file beside the opened one, gives it the
// old file's owner, group and mode, flushes it and renames it onto the old one.
Checked replace_file(const OpenedDefaults& opened, const qconfig_table* table) {
    remove_leftover_temporaries(opened);
    const std::string temp_name = opened.name + std::string(kTempMark) +
                                  std::to_string(static_cast<unsigned>(::getpid())) +
                                  std::string(kTempEnd);
    const std::string temp_path = in_folder(opened.folder_path, temp_name);
    // Private from its creation, and created here: a name planted at it, a
    // symlink above all, makes the creation fail instead of redirecting it.
    UniqueFd temp(::openat(opened.folder.get(), temp_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (temp.get() < 0) {
        return Stop{DefaultsOutcome::failed, with_errno("cannot create " + temp_path, errno)};
    }
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        temp.reset();
        ::unlinkat(opened.folder.get(), temp_name.c_str(), 0);
        return Stop{DefaultsOutcome::failed, error != 0 ? with_errno(what, error) : what};
    };
    errno = 0;
    if (qconfig_table_save(table, fd_path(temp.get()).c_str(), '=', 0) != 0) {
        return fail("cannot write " + temp_path);
    }
    struct stat temp_st {};
    if (::fstat(temp.get(), &temp_st) != 0) {
        return fail("cannot look at " + temp_path);
    }
    // The owner and group first: a change of owner may clear set-id bits.
    if ((temp_st.st_uid != opened.st.st_uid || temp_st.st_gid != opened.st.st_gid) &&
        ::fchown(temp.get(), opened.st.st_uid, opened.st.st_gid) != 0) {
        return fail("cannot give " + temp_path + " the owner and group of the file");
    }
    if (::fchmod(temp.get(), opened.st.st_mode & 07777) != 0) {
        return fail("cannot give " + temp_path + " the mode of the file");
    }
    if (!sync_to_disk(temp.get())) {
        return fail("cannot flush " + temp_path + " to disk");
    }
    if (temp.close() != 0) {
        return fail("cannot close " + temp_path);
    }
    if (::renameat(opened.folder.get(), temp_name.c_str(), opened.folder.get(),
                   opened.name.c_str()) != 0) {
        return fail("cannot rename " + temp_path + " onto " +
                    in_folder(opened.folder_path, opened.name));
    }
    // The new name reaches the disk with the folder. The file is already
    // there, whole, and the rename is done, so the update stands; but until
    // the folder is on disk a power cut may bring the old file back.
    if (!sync_to_disk(opened.folder.get())) {
        return Stop{
            DefaultsOutcome::updated_unsynced,
            with_errno("flushing its folder " + opened.folder_path + " to disk failed", errno) +
                "; a power cut may bring the old file back"};
    }
    return std::nullopt;
}

}  // namespace

DefaultsResult update_defaults_id(const IdsyncPaths& paths, const char* text) {
    const std::string& given = paths.defaults_file;
    const auto stopped = [&](const Stop& stop) {
        const char* done =
            stop.outcome == DefaultsOutcome::updated_unsynced ? ": stored, but " : ": not stored: ";
        return DefaultsResult{stop.outcome, given + done + stop.why};
    };
    if (text == nullptr) {
        return stopped(Stop{DefaultsOutcome::failed, "there is no identity to store"});
    }
    OpenedDefaults opened;
    if (auto stop = open_defaults(given, opened)) {
        return stopped(*stop);
    }
    QconfigTablePtr table = load_table(opened);
    if (!table) {
        return stopped(
            Stop{DefaultsOutcome::failed, "the configuration-table library could not read it"});
    }
    const std::vector<std::string> ids = ids_in(table.get());
    if (ids.size() == 1 && ids.front() == text) {
        return DefaultsResult{DefaultsOutcome::unchanged, ""};
    }
    qconfig_table_remove(table.get(), kIdKey);
    if (qconfig_table_put_str(table.get(), kIdKey, text) != 0) {
        return stopped(Stop{DefaultsOutcome::failed,
                            "\"" + std::string(text) + "\" cannot be written as its value"});
    }
    if (auto stop = replace_file(opened, table.get())) {
        return stopped(*stop);
    }
    return DefaultsResult{DefaultsOutcome::updated, ""};
}

DefaultsLook look_defaults_id(const IdsyncPaths& paths) {
    const std::string& given = paths.defaults_file;
    DefaultsLook look;
    OpenedDefaults opened;
    if (auto stop = open_defaults(given, opened)) {
        look.state = stop->outcome;
        look.reason = given + ": " + stop->why;
        return look;
    }
    QconfigTablePtr table = load_table(opened);
    if (!table) {
        look.state = DefaultsOutcome::failed;
        look.reason = given + ": the configuration-table library could not read it";
        return look;
    }
    look.ids = ids_in(table.get());
    look.state = DefaultsOutcome::unchanged;
    return look;
}
