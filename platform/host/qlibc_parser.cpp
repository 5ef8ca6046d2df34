// Host stand-in of libqlibcext.so.2: the configuration-file parser. It reads
// the whole file first, so that a file that cannot be read leaves no table
// and no half-filled one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "handles.h"
#include "qconfig.h"
#include "qlibc_host.h"

namespace {

// The whole content of `path`; false when it cannot be opened or read.
bool read_whole_file(const char* path, std::string& content) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return false;
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

struct TableFree {
    void operator()(qconfig_table* table) const { qconfig_table_free(table); }
};

}  // namespace

extern "C" qconfig_table* qconfig_parse_file_2(qconfig_table* table, const char* path, char sep,
                                               int32_t flags) {
    if (path == nullptr) {
        return nullptr;
    }
    if (table != nullptr && qconfig_table_check_format(table, sep, flags) != 0) {
        return nullptr;
    }
    try {
        std::string content;
        if (!read_whole_file(path, content)) {
            return nullptr;
        }
        std::unique_ptr<qconfig_table, TableFree> fresh;
        if (table == nullptr) {
            fresh.reset(qconfig_table_new(sep, flags));
            if (!fresh) {
                return nullptr;
            }
        }
        qconfig_table* target = table != nullptr ? table : fresh.get();
        if (qconfig_table_append_text(target, content.data(), content.size()) != 0) {
            return nullptr;
        }
        fresh.release();
        return target;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
