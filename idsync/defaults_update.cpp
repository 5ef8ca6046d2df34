#include "defaults_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    DefaultsProblem problem;
};

Stop make_stop(DefaultsOutcome outcome, DefaultsCause cause, std::string path = "", int error = 0) {
    Stop result{outcome, {}};
    result.problem.cause = cause;
    result.problem.path = std::move(path);
    result.problem.error = error;
    return result;
}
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
    Stop unsafe = make_stop(DefaultsOutcome::refused, DefaultsCause::unsafe_folder, folder);
    unsafe.problem.mode = static_cast<unsigned>(st.st_mode & 07777);
    unsafe.problem.owner = static_cast<unsigned>(st.st_uid);
    return unsafe;
}

// One step along a symlink at `link`: its folder must be safe, since whoever
// can write it can aim the link anywhere. `next` is where the link leads.
Checked follow_link(const std::string& link, std::string& next) {
    const std::string folder = folder_of(link);
    struct stat folder_st {};
    if (::stat(folder.c_str(), &folder_st) != 0) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_look_at, folder, errno);
    }
    if (auto unsafe = check_folder(folder_st, folder)) {
        return unsafe;
    }
    char text[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), text, sizeof text);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_read_link, link,
                         length < 0 ? errno : ENAMETOOLONG);
    }
    const std::string points_to(text, static_cast<size_t>(length));
    next = points_to.starts_with('/') ? points_to : in_folder(folder, points_to);
    return std::nullopt;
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
                return make_stop(DefaultsOutcome::missing, DefaultsCause::no_file, current);
            }
            return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_read_path, current,
                             errno);
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) {
                return make_stop(DefaultsOutcome::refused, DefaultsCause::not_regular, current);
            }
            target = current;
            return std::nullopt;
        }
        if (links == kMaxLinks) {
            return make_stop(DefaultsOutcome::refused, DefaultsCause::too_many_links, given);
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
    out.folder_path = folder_of(target);
    out.name = name_of(target);
    out.folder.reset(::open(out.folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder_st {};
    if (out.folder.get() < 0 || ::fstat(out.folder.get(), &folder_st) != 0) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_open, out.folder_path,
                         errno);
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
            return make_stop(DefaultsOutcome::missing, DefaultsCause::no_file, given);
        }
        return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_open, target, errno);
    }
    if (::fstat(out.file.get(), &out.st) != 0) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_look_at, target, errno);
    }
    if (!S_ISREG(out.st.st_mode)) {
        return make_stop(DefaultsOutcome::refused, DefaultsCause::not_regular, given);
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
    UniqueFd listing(::openat(opened.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0) {
        return;
    }
    const std::unique_ptr<DIR, DirClose> dir(::fdopendir(listing.get()));
    if (!dir) {
        return;  // fdopendir took no ownership: `listing` closes it
    }
    (void)listing.release();  // closed with the stream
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
        return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_create, temp_path, errno);
    }
    const auto fail = [&](DefaultsCause cause) {
        const int error = errno;
        temp.reset();
        ::unlinkat(opened.folder.get(), temp_name.c_str(), 0);
        return make_stop(DefaultsOutcome::failed, cause, temp_path, error);
    };
    errno = 0;
    if (qconfig_table_save(table, fd_path(temp.get()).c_str(), '=', 0) != 0) {
        return fail(DefaultsCause::cannot_write);
    }
    struct stat temp_st {};
    if (::fstat(temp.get(), &temp_st) != 0) {
        return fail(DefaultsCause::cannot_look_at);
    }
    // The owner and group first: a change of owner may clear set-id bits.
    if ((temp_st.st_uid != opened.st.st_uid || temp_st.st_gid != opened.st.st_gid) &&
        ::fchown(temp.get(), opened.st.st_uid, opened.st.st_gid) != 0) {
        return fail(DefaultsCause::cannot_chown);
    }
    if (::fchmod(temp.get(), opened.st.st_mode & 07777) != 0) {
        return fail(DefaultsCause::cannot_chmod);
    }
    if (!sync_to_disk(temp.get())) {
        return fail(DefaultsCause::cannot_flush);
    }
    if (temp.close() != 0) {
        return fail(DefaultsCause::cannot_close);
    }
    if (::renameat(opened.folder.get(), temp_name.c_str(), opened.folder.get(),
                   opened.name.c_str()) != 0) {
        Stop failed = fail(DefaultsCause::cannot_rename);
        failed.problem.onto = in_folder(opened.folder_path, opened.name);
        return failed;
    }
    // The new name reaches the disk with the folder. The file is already
    // there, whole, and the rename is done, so the update stands; but until
    // the folder is on disk a power cut may bring the old file back.
    if (!sync_to_disk(opened.folder.get())) {
        return make_stop(DefaultsOutcome::updated_unsynced, DefaultsCause::folder_unflushed,
                         opened.folder_path, errno);
    }
    return std::nullopt;
}

}  // namespace

DefaultsResult update_defaults_id(const IdsyncPaths& paths, const char* text) {
    const std::string& given = paths.defaults_file;
    const auto stopped = [](Stop stop) {
        return DefaultsResult{stop.outcome, std::move(stop.problem)};
    };
    if (text == nullptr) {
        return stopped(make_stop(DefaultsOutcome::failed, DefaultsCause::no_text, given));
    }
    OpenedDefaults opened;
    if (auto stop = open_defaults(given, opened)) {
        return stopped(*stop);
    }
    QconfigTablePtr table = load_table(opened);
    if (!table) {
        return stopped(make_stop(DefaultsOutcome::failed, DefaultsCause::table_unreadable, given));
    }
    const std::vector<std::string> ids = ids_in(table.get());
    if (ids.size() == 1 && ids.front() == text) {
        return DefaultsResult{DefaultsOutcome::unchanged, {}};
    }
    qconfig_table_remove(table.get(), kIdKey);
    if (qconfig_table_put_str(table.get(), kIdKey, text) != 0) {
        return stopped(make_stop(DefaultsOutcome::failed, DefaultsCause::value_refused, given));
    }
    if (auto stop = replace_file(opened, table.get())) {
        return stopped(*stop);
    }
    return DefaultsResult{DefaultsOutcome::updated, {}};
}

DefaultsLook look_defaults_id(const IdsyncPaths& paths) {
    const std::string& given = paths.defaults_file;
    DefaultsLook look;
    OpenedDefaults opened;
    if (auto stop = open_defaults(given, opened)) {
        look.outcome = stop->outcome == DefaultsOutcome::missing   ? DefaultsLookOutcome::missing
                       : stop->outcome == DefaultsOutcome::refused ? DefaultsLookOutcome::refused
                                                                   : DefaultsLookOutcome::failed;
        look.problem = std::move(stop->problem);
        return look;
    }
    QconfigTablePtr table = load_table(opened);
    if (!table) {
        look.outcome = DefaultsLookOutcome::failed;
        look.problem =
            make_stop(DefaultsOutcome::failed, DefaultsCause::table_unreadable, given).problem;
        return look;
    }
    look.ids = ids_in(table.get());
    look.outcome = DefaultsLookOutcome::read;
    return look;
}

bool holds_only_id(const DefaultsLook& look, const char* text) {
    return look.outcome == DefaultsLookOutcome::read && look.ids.size() == 1 &&
           look.ids.front() == text;
}
