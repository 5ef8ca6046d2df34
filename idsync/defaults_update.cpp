#include "defaults_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fd_io.h"
#include "handles.h"
#include "qconfig_table_ptr.h"
#include "trusted_path.h"

namespace {

constexpr char kIdKey[] = "LORA_LRWGW_ID";
// The temporary file is "<name>.station-id-sync-<pid>.tmp": a shape that no
// operator gives a backup, so that the sweep of leftovers can never take one.
constexpr std::string_view kTempMark = ".station-id-sync-";
constexpr std::string_view kTempEnd = ".tmp";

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

// Where the walk to the defaults file stopped, as the update's stop.
Stop walk_stop(const WalkResult& walk, const std::string& given) {
    switch (walk.outcome) {
        case WalkOutcome::reached:
        case WalkOutcome::failed:
            break;
        case WalkOutcome::missing:
            return make_stop(DefaultsOutcome::missing, DefaultsCause::no_folder, walk.where);
        case WalkOutcome::not_folder:
            return make_stop(DefaultsOutcome::refused, DefaultsCause::not_folder, walk.where);
        case WalkOutcome::untrusted: {
            Stop unsafe =
                make_stop(DefaultsOutcome::refused, DefaultsCause::unsafe_folder, walk.where);
            unsafe.problem.mode = walk.mode;
            unsafe.problem.owner = walk.owner;
            return unsafe;
        }
        case WalkOutcome::too_many_links:
            return make_stop(DefaultsOutcome::refused, DefaultsCause::too_many_links, given);
    }
    return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_open, walk.where, walk.error);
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

// How long an update waits for another run's lock on the folder, and how often
// it tries meanwhile.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(20);

// Takes the advisory lock of updates on the folder `folder`, waiting for
// another run to release it for at most kLockWait. False when that run still
// holds it. A file system without such locks (ENOLCK, EINVAL) lets the update
// go on unlocked, as it always did.
bool lock_folder(int folder) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

// Opens the file that `given` names or leads to, and its folder, reached one
// folder at a time from "/" (under the folder's lock when `locked`); refuses
// anything but a regular file, and any folder on the way, or on the way of a
// link, that another user could write.
Checked open_defaults(const std::string& given, OpenedDefaults& out, bool locked) {
    WalkResult walk = walk_trusted(given);
    if (walk.outcome != WalkOutcome::reached) {
        return walk_stop(walk, given);
    }
    if (locked && !lock_folder(walk.folder.get())) {
        return make_stop(DefaultsOutcome::busy, DefaultsCause::busy, walk.folder_path);
    }
    out.folder = std::move(walk.folder);
    out.folder_path = walk.folder_path;
    out.name = walk.name;
    // The file as a message names it: the path given, or where links led.
    const std::string named = walk.through_link ? in_folder(out.folder_path, out.name) : given;
    // Looked at before it is opened: opening a device node can have effects
    // of its own.
    struct stat seen {};
    if (::fstatat(out.folder.get(), out.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? make_stop(DefaultsOutcome::missing, DefaultsCause::no_file, named)
                               : make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_look_at,
                                           named, errno);
    }
    if (!S_ISREG(seen.st_mode)) {
        return make_stop(DefaultsOutcome::refused, DefaultsCause::not_regular, named);
    }
    // Without blocking: a FIFO put there since the look above must not stall
    // the run. Without following: the file looked at is the one read.
    out.file.reset(::openat(out.folder.get(), out.name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (out.file.get() < 0) {
        return errno == ENOENT
                   ? make_stop(DefaultsOutcome::missing, DefaultsCause::no_file, named)
                   : make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_open, named, errno);
    }
    if (::fstat(out.file.get(), &out.st) != 0) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::cannot_look_at, named, errno);
    }
    if (!S_ISREG(out.st.st_mode)) {
        return make_stop(DefaultsOutcome::refused, DefaultsCause::not_regular, named);
    }
    return std::nullopt;
}

// The library reaches the file, the new file and the memory file through
// /proc/self/fd: without /proc nothing can be read or written.
Checked check_proc(const OpenedDefaults& opened, const std::string& given) {
    if (proc_fd_reachable(opened.file.get())) {
        return std::nullopt;
    }
    return make_stop(DefaultsOutcome::failed, DefaultsCause::no_proc, given);
}

QconfigTablePtr load_table(const OpenedDefaults& opened) {
    return QconfigTablePtr(qconfig_parse_file_2(nullptr, proc_fd_path(opened.file.get()).c_str(),
                                                '=', QCONFIG_TRIM_BLANKS));
}

constexpr std::string_view kBlanks = " \t";

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The name of the entry that `line` (its ending cut off) stands for, as the
// table was parsed (blanks trimmed); empty for comments and other lines.
std::string_view entry_name(std::string_view line) {
    const auto first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos || line[first] == '#') {
        return {};
    }
    const auto at = line.find('=');
    return at == std::string_view::npos ? std::string_view{} : trim_blanks(line.substr(0, at));
}

// What the saved defaults hold for the key.
struct KeyLines {
    std::vector<std::string> ids;  // every value of the key, in order
    std::size_t damaged_line = 0;  // the first line that a NUL byte keeps from being an entry
                                   // of the key while a reader would still take it as one; 0: none
};

// Reads the key's lines out of the bytes the library saves for `table`: into
// a memory file, so that what is read is what the library would write, with
// nothing but its parser and its four operations. A line that holds a NUL
// byte is no entry for the library, but a reader that stops at the NUL still
// finds the key in it.
Checked read_key_lines(const qconfig_table* table, std::size_t limit, KeyLines& out) {
    const UniqueFd memory(::memfd_create("defaults", MFD_CLOEXEC));
    if (memory.get() < 0) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::memory_file, "", errno);
    }
    errno = 0;
    if (qconfig_table_save(table, proc_fd_path(memory.get()).c_str(), '=', 0) != 0) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::memory_file, "", errno);
    }
    std::string saved;
    if (::lseek(memory.get(), 0, SEEK_SET) != 0 ||
        !read_all(memory.get(), saved, limit == 0 ? std::string::npos : limit + 1)) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::memory_file, "", errno);
    }
    std::string_view rest = saved;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const auto nul = line.find('\0');
        if (nul == std::string_view::npos) {
            if (entry_name(line) == kIdKey) {
                out.ids.emplace_back(trim_blanks(line.substr(line.find('=') + 1)));
            }
        } else if (out.damaged_line == 0 &&
                   (entry_name(line) == kIdKey || entry_name(line.substr(0, nul)) == kIdKey)) {
            out.damaged_line = number;
        }
    }
    return std::nullopt;
}

// A defaults file longer than the limit is not read: the library holds it
// all in memory.
Checked check_size(const OpenedDefaults& opened, std::size_t limit, const std::string& given) {
    if (limit != 0 && static_cast<std::size_t>(opened.st.st_size) > limit) {
        Stop large = make_stop(DefaultsOutcome::refused, DefaultsCause::too_large, given);
        large.problem.size = static_cast<std::size_t>(opened.st.st_size);
        large.problem.limit = limit;
        return large;
    }
    return std::nullopt;
}

Stop damage(std::size_t line, const std::string& given) {
    Stop damaged = make_stop(DefaultsOutcome::refused, DefaultsCause::damaged_line, given);
    damaged.problem.line = line;
    return damaged;
}

// The longest process id in decimal.
constexpr std::size_t kPidDigits = 10;

// What the temporary name starts with: the defaults file's name, cut so that
// the whole temporary name fits NAME_MAX.
std::string temporary_stem(const std::string& defaults_name) {
    constexpr std::size_t kRoom = NAME_MAX - kTempMark.size() - kPidDigits - kTempEnd.size();
    return defaults_name.substr(0, std::min(defaults_name.size(), kRoom));
}

bool is_temporary_name(std::string_view name, const std::string& defaults_name_given) {
    const std::string defaults_name = temporary_stem(defaults_name_given);
    if (!name.starts_with(defaults_name) ||
        !name.substr(defaults_name.size()).starts_with(kTempMark) || !name.ends_with(kTempEnd)) {
        return false;
    }
    const std::size_t start = defaults_name.size() + kTempMark.size();
    if (name.size() < start + kTempEnd.size()) {
        return false;
    }
    const std::string_view pid = name.substr(start, name.size() - start - kTempEnd.size());
    return !pid.empty() && pid.size() <= kPidDigits &&
           pid.find_first_not_of("0123456789") == std::string_view::npos;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A run stopped between its save and its rename (a power cut, a kill) leaves
// its temporary file behind, and no later run has the same name unless it has
// the same pid (after a reboot): remove such leftovers before writing a new
// one, so that at most one is ever there. This runs under the folder's lock,
// so no run that made one of them is still at work. Only regular files of exactly the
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

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Gives `to` the access ACL of `from`, or none when `from` has none (one that
// `to` inherited from its folder's default ACL is removed): the named users
// and groups keep what they had, and nobody gains through the mask. False
// with errno set when that cannot be done.
bool copy_access_acl(int from, int to) {
    std::vector<char> acl;
    for (;;) {
        const ssize_t size = ::fgetxattr(from, kAccessAcl, nullptr, 0);
        if (size < 0) {
            if (errno != ENODATA && errno != ENOTSUP) {
                return false;
            }
            return ::fremovexattr(to, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
        }
        acl.resize(static_cast<size_t>(size));
        const ssize_t got = ::fgetxattr(from, kAccessAcl, acl.data(), acl.size());
        if (got >= 0) {
            acl.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) {  // ERANGE: it grew meanwhile, ask again
            return false;
        }
    }
    return ::fsetxattr(to, kAccessAcl, acl.data(), acl.size(), 0) == 0;
}

// Saves `table` into a new private file beside the opened one, gives it the
// old file's owner, group, mode and access ACL, flushes it and renames it onto
// the old one.
Checked replace_file(const OpenedDefaults& opened, const qconfig_table* table) {
    remove_leftover_temporaries(opened);
    const std::string temp_name = temporary_stem(opened.name) + std::string(kTempMark) +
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
    if (qconfig_table_save(table, proc_fd_path(temp.get()).c_str(), '=', 0) != 0) {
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
    if (!copy_access_acl(opened.file.get(), temp.get())) {
        return fail(DefaultsCause::cannot_copy_acl);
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

// The defaults file as loaded: opened (under its folder's lock when
// `locked`), its table, and what that table holds for the key. Both the update
// and the look read it this way.
struct LoadedDefaults {
    OpenedDefaults opened;
    QconfigTablePtr table;
    KeyLines keys;
};

Checked load_defaults(const IdsyncPaths& paths, bool locked, LoadedDefaults& out) {
    const std::string& given = paths.defaults_file;
    if (auto stop = open_defaults(given, out.opened, locked)) {
        return stop;
    }
    if (auto stop = check_size(out.opened, paths.defaults_size_limit, given)) {
        return stop;
    }
    if (auto stop = check_proc(out.opened, given)) {
        return stop;
    }
    out.table = load_table(out.opened);
    if (!out.table) {
        return make_stop(DefaultsOutcome::failed, DefaultsCause::table_unreadable, given);
    }
    if (auto stop = read_key_lines(out.table.get(), paths.defaults_size_limit, out.keys)) {
        return stop;
    }
    if (out.keys.damaged_line != 0) {
        return damage(out.keys.damaged_line, given);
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
    // Under the folder's lock from before the file is read until the new one
    // is in place: a second run waits, and no run sweeps away the temporary
    // file of one that is still at work.
    LoadedDefaults loaded;
    if (auto stop = load_defaults(paths, true, loaded)) {
        return stopped(*stop);
    }
    const std::vector<std::string>& ids = loaded.keys.ids;
    if (ids.size() == 1 && ids.front() == text) {
        return DefaultsResult{DefaultsOutcome::unchanged, {}};
    }
    qconfig_table_remove(loaded.table.get(), kIdKey);
    if (qconfig_table_put_str(loaded.table.get(), kIdKey, text) != 0) {
        return stopped(make_stop(DefaultsOutcome::failed, DefaultsCause::value_refused, given));
    }
    Checked stop = replace_file(loaded.opened, loaded.table.get());
    DefaultsResult result =
        stop ? stopped(std::move(*stop)) : DefaultsResult{DefaultsOutcome::updated, {}};
    result.links = static_cast<unsigned long>(loaded.opened.st.st_nlink);
    return result;
}

DefaultsLook look_defaults_id(const IdsyncPaths& paths) {
    DefaultsLook look;
    LoadedDefaults loaded;
    if (auto stop = load_defaults(paths, false, loaded)) {
        look.outcome = stop->outcome == DefaultsOutcome::missing   ? DefaultsLookOutcome::missing
                       : stop->outcome == DefaultsOutcome::refused ? DefaultsLookOutcome::refused
                                                                   : DefaultsLookOutcome::failed;
        look.problem = std::move(stop->problem);
        return look;
    }
    look.ids = std::move(loaded.keys.ids);
    // The update creates its new file in the folder and renames it there.
    if (::faccessat(loaded.opened.folder.get(), ".", W_OK, AT_EACCESS) != 0) {
        look.write_error = errno;
    }
    look.outcome = DefaultsLookOutcome::read;
    return look;
}

bool holds_only_id(const DefaultsLook& look, const char* text) {
    return look.outcome == DefaultsLookOutcome::read && look.ids.size() == 1 &&
           look.ids.front() == text;
}
