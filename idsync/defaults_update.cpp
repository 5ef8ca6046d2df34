#include "defaults_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "handles.h"
#include "qconfig_table_ptr.h"

namespace {

constexpr char kIdKey[] = "LORA_LRWGW_ID";

// Flushes the file or folder at `path` to disk; false when it cannot be.
bool sync_path(const char* path, int flags) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | flags));
    if (fd.get() < 0) {
        return false;
    }
    const bool synced = ::fsync(fd.get()) == 0;
    return fd.close() == 0 && synced;
}

// The new file takes the permissions of the one it replaces: the save creates
// it with the default mode, and a defaults file that its owner had made private
// must not become readable by everyone.
bool keep_mode_of(const char* original, const char* replacement) {
    struct stat st {};
    return ::stat(original, &st) == 0 && ::chmod(replacement, st.st_mode & 07777) == 0;
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file's name: "<defaults>.<pid>", cut to 1024 characters.
char g_temp_path[1025];

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A run stopped between its save and its rename (a power cut, a kill) leaves
// its "<defaults>.<pid>" behind, and no later run has the same pid: remove
// such leftovers before writing a new one, so that at most one is ever there.
void remove_leftover_temporaries(const std::string& defaults) {
    const std::unique_ptr<DIR, DirClose> dir(::opendir(folder_of(defaults).c_str()));
    if (!dir) {
        return;
    }
    const auto slash = defaults.rfind('/');
    const std::string prefix =
        (slash == std::string::npos ? defaults : defaults.substr(slash + 1)) + ".";
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos) {
            continue;
        }
        ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

}  // namespace

void update_defaults_id(const IdsyncPaths& paths, const char* text) {
    const char* defaults = paths.defaults_file.c_str();
    QconfigTablePtr table(qconfig_parse_file_2(nullptr, defaults, '=', QCONFIG_TRIM_BLANKS));
    if (!table) {
        return;
    }
    if (std::snprintf(g_temp_path, sizeof g_temp_path, "%s.%u", defaults,
                      static_cast<unsigned>(::getpid())) < 0) {
        return;
    }
    remove_leftover_temporaries(paths.defaults_file);
    qconfig_table_remove(table.get(), kIdKey);
    qconfig_table_put_str(table.get(), kIdKey, text);
    if (qconfig_table_save(table.get(), g_temp_path, '=', 0) != 0 ||
        !keep_mode_of(defaults, g_temp_path) || !sync_path(g_temp_path, O_NOFOLLOW) ||
        ::rename(g_temp_path, defaults) != 0) {
        ::unlink(g_temp_path);
        return;
    }
    sync_path(folder_of(paths.defaults_file).c_str(), O_DIRECTORY);
}
