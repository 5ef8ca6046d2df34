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
        const std::string checked = "/proc/self/fd/" + std::to_string(file.get());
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

// Opens the table for writing, or, where that is refused (a read-only mount
// or file), for reading, with `write_error` saying why. Never follows a
// symbolic link and never blocks (a FIFO opens at once and is refused after).
UniqueFd open_table(const char* path, int& write_error) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    write_error = 0;
    UniqueFd file(::open(path, O_RDWR | kFlags));
    if (file.get() < 0 &&
        (errno == EROFS || errno == EACCES || errno == EPERM || errno == ETXTBSY)) {
        write_error = errno;
        file.reset(::open(path, O_RDONLY | kFlags));
        if (file.get() < 0) {
            errno = write_error;
        }
    }
    return file;
}

// Every step of the patch up to the write: the storage choice (mount check
// included) comes before the text is converted and before any file is opened.
// On would_write, `file` is open for writing and `id`/`inside` say what to write.
TableLook inspect_table(const IdsyncPaths& paths, const char* text, uint8_t (&id)[kIdSize],
                        size_t& inside, UniqueFd& file) {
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
    char path[kPathSize] = {};
    const int length = std::snprintf(path, sizeof path, "%sMnesia.%s/gateways.DCD", base,
                                     paths.ns_node_name.c_str());
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return refusal(TableOutcome::path_too_long,
                       std::string(base) + "Mnesia." + paths.ns_node_name + "/gateways.DCD");
    }
    result.path = path;
    int32_t count = 0;
    if (str2hex(text, id, static_cast<int32_t>(sizeof id), &count) == -1) {
        return refusal(TableOutcome::bad_text, path);
    }

    // Looked at before it is opened too: opening a device node can have
    // effects of its own, and a card's content cannot race the check.
    struct stat seen {};
    if (::lstat(path, &seen) == 0 && !S_ISREG(seen.st_mode)) {
        return refusal(S_ISLNK(seen.st_mode) ? TableOutcome::symlink : TableOutcome::not_regular,
                       path);
    }
    int write_error = 0;
    file = open_table(path, write_error);
    if (file.get() < 0) {
        return refusal(errno == ELOOP ? TableOutcome::symlink : TableOutcome::open_failed, path,
                       errno == ELOOP ? 0 : errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return refusal(TableOutcome::open_failed, path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return refusal(TableOutcome::not_regular, path);
    }
    std::string head;
    if (!read_all(file.get(), head, kDataSize)) {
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
    if (std::memcmp(result.id.data(), id, inside) == 0) {
        result.outcome = TableLookOutcome::holds;
        return result;
    }
    if (write_error != 0) {
        result.outcome = TableLookOutcome::cannot_write;
        result.error = write_error;
        return result;
    }
    result.outcome = TableLookOutcome::would_write;
    return result;
}

}  // namespace

TableLook look_gateway_db(const IdsyncPaths& paths, const char* text) {
    uint8_t id[kIdSize] = {};
    size_t inside = 0;
    UniqueFd file;
    return inspect_table(paths, text, id, inside, file);
}

TableResult patch_gateway_db(const IdsyncPaths& paths, const char* text) {
    uint8_t id[kIdSize] = {};
    size_t inside = 0;
    UniqueFd file;
    const TableLook look = inspect_table(paths, text, id, inside, file);
    TableResult result;
    result.error = look.error;
    result.path = look.path;
    result.size = look.size;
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
