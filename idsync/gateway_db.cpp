#include "gateway_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "fd_io.h"
#include "gateway_settings.h"
#include "handles.h"
#include "str2hex.h"
#include "tolvark.h"

namespace {

constexpr char kStorageKey[] = "LORA_NS_DB_TO_SD";
constexpr off_t kIdOffset = 117;
constexpr size_t kIdSize = 8;
constexpr size_t kDataSize = 1024;
// The table path's buffer: the same figure that configuration checks the
// build's table paths against.
constexpr size_t kPathSize = gw_settings::table_path_size;
// How much of the settings file is read to see that it can be read.
constexpr size_t kSettingsReadLimit = 1 << 20;

bool folder_exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

TableLook refusal(TableOutcome outcome, std::string path, int error = 0) {
    TableLook look;
    look.refusal = outcome;
    look.error = error;
    look.path = std::move(path);
    return look;
}

// Reads LORA_NS_DB_TO_SD into `value`. A missing settings file counts as an
// empty setting; anything but a regular file is refused, since the lookup
// would block on a FIFO for good, and so is a file that cannot be read. The platform's lookup reads
// the very file checked here, through its descriptor, so that it cannot be swapped in between.
bool read_storage_setting(const std::string& settings, long& value, TableLook& refused) {
    char data[kDataSize] = {};
    const RegularFile opened = open_regular_file(settings);
    const UniqueFd& file = opened.fd;
    if (opened.not_regular) {
        refused = refusal(TableOutcome::settings_refused, settings);
        return false;
    }
    if (file.get() >= 0) {
        // Without /proc the lookup finds nothing, which would choose internal
        // storage whatever the setting says.
        if (!proc_fd_reachable(file.get())) {
            refused = refusal(TableOutcome::no_proc, settings);
            return false;
        }
        const std::string checked = proc_fd_path(file.get());
        get_user_module_env(checked.c_str(), kStorageKey, data, sizeof data);
        // An empty value is also what the lookup leaves when it could not read
        // the file: the card would then be taken for internal storage and the
        // wrong table patched. Whether the file can be read is seen here.
        std::string content;
        if (data[0] == '\0' && !read_all(file.get(), content, kSettingsReadLimit)) {
            refused = refusal(TableOutcome::settings_refused, settings, errno);
            return false;
        }
    } else if (opened.error != ENOENT) {
        refused = refusal(TableOutcome::settings_refused, settings, opened.error);
        return false;
    }
    value = std::strtol(data, nullptr, 10);
    return true;
}

constexpr char kTableName[] = "gateways.DCD";
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The table as reached from its base folder: the database folder and the file,
// both by descriptor, so that the file read is the file written.
struct OpenedTable {
    UniqueFd folder;
    UniqueFd file;  // read-only
    struct stat st {};
};

// Reaches the table one folder at a time from `base` (the card's mount point,
// or the internal base): neither the database folder nor the file may be a
// symbolic link, since anyone who can write the card could aim one at another
// file, and the file must be a regular file with a single name, since a hard
// link made on the card would lead the write to the file it shares. On
// success the look's outcome is would_write, its refusal unset.
TableLook open_table(const char* base, const std::string& folder_name, const std::string& path,
                     OpenedTable& opened) {
    const std::string folder_path = std::string(base) + folder_name;
    const UniqueFd base_fd(::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base_fd.get() < 0) {
        return refusal(TableOutcome::open_failed, path, errno);
    }
    struct stat seen {};
    if (::fstatat(base_fd.get(), folder_name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(seen.st_mode)) {
            return refusal(TableOutcome::symlink, folder_path);
        }
        if (!S_ISDIR(seen.st_mode)) {
            return refusal(TableOutcome::not_folder, folder_path);
        }
    }
    opened.folder.reset(
        ::openat(base_fd.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags));
    if (opened.folder.get() < 0) {
        if (errno == ELOOP) {
            return refusal(TableOutcome::symlink, folder_path);
        }
        return errno == ENOTDIR ? refusal(TableOutcome::not_folder, folder_path)
                                : refusal(TableOutcome::open_failed, path, errno);
    }
    // Looked at before it is opened too: opening a device node can have
    // effects of its own.
    if (::fstatat(opened.folder.get(), kTableName, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(seen.st_mode)) {
        return refusal(S_ISLNK(seen.st_mode) ? TableOutcome::symlink : TableOutcome::not_regular,
                       path);
    }
    opened.file.reset(::openat(opened.folder.get(), kTableName, O_RDONLY | kOpenFlags));
    if (opened.file.get() < 0) {
        return refusal(errno == ELOOP ? TableOutcome::symlink : TableOutcome::open_failed, path,
                       errno == ELOOP ? 0 : errno);
    }
    if (::fstat(opened.file.get(), &opened.st) != 0) {
        return refusal(TableOutcome::open_failed, path, errno);
    }
    if (!S_ISREG(opened.st.st_mode)) {
        return refusal(TableOutcome::not_regular, path);
    }
    if (opened.st.st_nlink > 1) {
        TableLook look = refusal(TableOutcome::hard_linked, path);
        look.links = static_cast<unsigned long>(opened.st.st_nlink);
        return look;
    }
    TableLook look;
    look.outcome = TableLookOutcome::would_write;
    look.path = path;
    return look;
}

// Every step of the patch up to the write: the storage choice (mount check
// included) comes before the text is converted and before any file is opened.
// The table is only read here; on would_write, `id`/`inside` say what to write.
TableLook inspect_table(const IdsyncPaths& paths, const char* text, uint8_t (&id)[kIdSize],
                        size_t& inside, OpenedTable& opened) {
    TableLook result;
    long storage = 0;
    if (!read_storage_setting(paths.settings_file, storage, result)) {
        return result;
    }
    const char* base = paths.internal_db_base.c_str();
    if (storage != 0) {
        const int argument = static_cast<int>(std::clamp<long>(storage, INT_MIN, INT_MAX));
        if (check_mount(argument) == -1 && !folder_exists(paths.sd_dir.c_str())) {
            return refusal(TableOutcome::no_card, paths.sd_dir);
        }
        base = paths.sd_dir.c_str();
    }
    const std::string folder_name = "Mnesia." + paths.ns_node_name;
    char path[kPathSize] = {};
    const int length =
        std::snprintf(path, sizeof path, "%s%s/%s", base, folder_name.c_str(), kTableName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return refusal(TableOutcome::path_too_long,
                       std::string(base) + folder_name + "/" + kTableName);
    }
    int32_t count = 0;
    if (str2hex(text, id, static_cast<int32_t>(sizeof id), &count) == -1) {
        return refusal(TableOutcome::bad_text, path);
    }
    result = open_table(base, folder_name, path, opened);
    if (result.outcome == TableLookOutcome::not_read) {
        return result;
    }
    std::string head;
    if (!read_all(opened.file.get(), head, kDataSize)) {
        return refusal(TableOutcome::read_failed, path, errno);
    }
    if (head.size() <= static_cast<size_t>(kIdOffset)) {
        result = refusal(TableOutcome::short_file, path);
        result.size = head.size();
        return result;
    }
    // All 8 identifier bytes, whatever count str2hex gave, but only those that
    // fall inside the file: it is never extended.
    inside = std::min(kIdSize, head.size() - static_cast<size_t>(kIdOffset));
    result.id = head.substr(static_cast<size_t>(kIdOffset), inside);
    result.outcome = std::memcmp(result.id.data(), id, inside) == 0 ? TableLookOutcome::holds
                                                                    : TableLookOutcome::would_write;
    return result;
}

}  // namespace

TableLook look_gateway_db(const IdsyncPaths& paths, const char* text) {
    uint8_t id[kIdSize] = {};
    size_t inside = 0;
    OpenedTable opened;
    TableLook look = inspect_table(paths, text, id, inside, opened);
    // Whether the write could be made, asked without opening the table for
    // writing: monitoring that watches the file sees no write at a look.
    if (look.outcome == TableLookOutcome::would_write &&
        ::faccessat(opened.folder.get(), kTableName, W_OK, AT_EACCESS) != 0) {
        look.outcome = TableLookOutcome::cannot_write;
        look.error = errno;
    }
    return look;
}

TableResult patch_gateway_db(const IdsyncPaths& paths, const char* text) {
    uint8_t id[kIdSize] = {};
    size_t inside = 0;
    OpenedTable opened;
    const TableLook look = inspect_table(paths, text, id, inside, opened);
    TableResult result;
    result.error = look.error;
    result.path = look.path;
    result.size = look.size;
    result.links = look.links;
    result.id = look.id;
    switch (look.outcome) {
        case TableLookOutcome::holds:
            result.outcome = TableOutcome::unchanged;
            return result;
        case TableLookOutcome::cannot_write:
            result.outcome = TableOutcome::open_failed;
            return result;
        case TableLookOutcome::not_read:
            result.outcome = look.refusal;
            return result;
        case TableLookOutcome::would_write:
            break;
    }
    // Opened for writing only now that the bytes must change, and only when it
    // is still the file that was read.
    UniqueFd file(::openat(opened.folder.get(), kTableName, O_WRONLY | kOpenFlags));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
        result.outcome = errno == ELOOP ? TableOutcome::symlink : TableOutcome::open_failed;
        result.error = errno == ELOOP ? 0 : errno;
        return result;
    }
    if (st.st_dev != opened.st.st_dev || st.st_ino != opened.st.st_ino) {
        result.outcome = TableOutcome::replaced;
        return result;
    }
    const ssize_t written = ::pwrite(file.get(), id, inside, kIdOffset);
    if (written < 0 || static_cast<size_t>(written) != inside) {
        result.outcome = TableOutcome::write_failed;
        result.error = written < 0 ? errno : EIO;
        return result;
    }
    if (!sync_to_disk(file.get())) {
        result.outcome = TableOutcome::sync_failed;
        result.error = errno;
        return result;
    }
    result.outcome = TableOutcome::written;
    if (file.close() != 0) {
        result.outcome = TableOutcome::close_failed;
        result.error = errno;
    }
    return result;
}
