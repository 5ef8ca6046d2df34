// Host stand-in of libqlibcext.so.2: the configuration-file parser. It reads
// the whole file first, so that a file that cannot be read leaves no table
// and no half-filled one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "fd_io.h"
#include "handles.h"
#include "qconfig.h"
#include "qconfig_table_ptr.h"
#include "qlibc_host.h"

namespace {

// The whole content of `path`; false when it cannot be opened or read.
bool read_whole_file(const char* path, std::string& content) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    return file.get() >= 0 && read_all(file.get(), content);
}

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
        QconfigTablePtr fresh;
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
        (void)fresh.release();  // the caller owns it now
        return target;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
