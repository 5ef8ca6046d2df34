// Host stand-in of libqlibc.so.2: the configuration table and its operations.
// Every line is kept as the bytes it was read with; an entry line also carries
// its name and value as parsed, so that a save writes back exactly what was
// read, plus what was put.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "fd_io.h"
#include "handles.h"
#include "qconfig.h"
#include "qlibc_host.h"

namespace {

// `name` and `value` are filled only when `entry` is true; comments and unparseable lines carry
// just their bytes. `bytes` is never empty for a line in a table, which qconfig_table_put_str
// relies on when it looks at the last byte.
struct Line {
    std::string bytes;  // as read, line ending included
    bool entry = false;
    std::string name;
    std::string value;
};

constexpr std::string_view kBlanks = " \t";

// The result is a view into `s`. Text of blanks alone returns early, as substr would throw on
// npos. For " two words " first is 1 and last is 9, giving 9 characters.
std::string_view trim_blanks(std::string_view s) {
    auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Classifies one line (its bytes, line ending included) as the parser reads it.
Line classify(std::string bytes, char sep, bool trim) {
    Line line;
    std::string_view text = bytes;
    // The LF must go before the CR: "A=1\r\n" becomes "A=1\r", then "A=1". At most one CR is
    // dropped, and also when no LF follows it.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    auto first = text.find_first_not_of(kBlanks);
    // Leading blanks are skipped here even when the table does not trim, so "  # K=v" is a comment
    // either way.
    const bool comment = first != std::string_view::npos && text[first] == '#';
    // The first separator splits the line: "URL=a=b=c" has the name "URL" and the value "a=b=c".
    const auto at = text.find(sep);
    // A NUL would cut short the C strings handed out by the lookups, so such a line is kept as
    // bytes only.
    if (!comment && at != std::string_view::npos && text.find('\0') == std::string_view::npos &&
        text.find('\n') == std::string_view::npos) {
        std::string_view name = text.substr(0, at);
        std::string_view value = text.substr(at + 1);
        if (trim) {
            name = trim_blanks(name);
            value = trim_blanks(value);
        }
        // Tested after trimming, so " =x" is no entry in a trimming table. An empty value is fine.
        if (!name.empty()) {
            line.entry = true;
            line.name = name;
            line.value = value;
        }
    }
    // `text` looks into `bytes`, so the move comes last, after the name and value have been
    // copied.
    line.bytes = std::move(bytes);
    return line;
}

}  // namespace

// The lines were classified under `sep` and `flags`, so these must not change once lines exist;
// the parsed names and values would no longer match the bytes.
struct qconfig_table {
    char sep;
    int32_t flags;
    std::vector<Line> lines;

    [[nodiscard]] bool trims() const { return (flags & QCONFIG_TRIM_BLANKS) != 0; }
};

extern "C" qconfig_table* qconfig_table_new(char sep, int32_t flags) {
    // A line ending or NUL as separator would clash with how classify strips and rejects those
    // bytes.
    if ((flags & ~QCONFIG_TRIM_BLANKS) != 0 || sep == '\n' || sep == '\r' || sep == '\0') {
        return nullptr;
    }
    return new (std::nothrow) qconfig_table{sep, flags, {}};
}

extern "C" int32_t qconfig_table_append_text(qconfig_table* table, const char* text,
                                             size_t length) {
    if (table == nullptr || (text == nullptr && length > 0)) {
        return -1;
    }
    try {
        // Lines are gathered apart from the table, so running out of memory halfway leaves it
        // untouched.
        std::vector<Line> lines;
        std::string_view rest(text, length);
        while (!rest.empty()) {
            auto end = rest.find('\n');
            // Each piece includes its LF: "A=1\nB=2" gives pieces of 4 and 3 bytes.
            end = end == std::string_view::npos ? rest.size() : end + 1;
            lines.push_back(classify(std::string(rest.substr(0, end)), table->sep, table->trims()));
            rest.remove_prefix(end);
        }
        // This is the last step that can fail; with the room reserved, the moves below cannot
        // throw, which makes the append all or nothing.
        table->lines.reserve(table->lines.size() + lines.size());
        for (auto& line : lines) {
            table->lines.push_back(std::move(line));
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

extern "C" int32_t qconfig_table_check_format(const qconfig_table* table, char sep, int32_t flags) {
    return table != nullptr && table->sep == sep && table->flags == flags ? 0 : -1;
}

extern "C" int32_t qconfig_table_remove(qconfig_table* table, const char* name) {
    if (table == nullptr || name == nullptr) {
        return -1;
    }
    const std::string_view wanted = name;
    int32_t removed = 0;
    // Counting inside the predicate works because it is applied exactly once to each line.
    // Comments that mention the name stay, and the remaining lines keep their order.
    std::erase_if(table->lines, [&](const Line& line) {
        const bool match = line.entry && line.name == wanted;
        removed += match ? 1 : 0;
        return match;
    });
    return removed;
}

// Adds a line and leaves earlier entries of the same name, which qconfig_table_get_str would still
// find first. To replace a value, call qconfig_table_remove before this.
extern "C" int32_t qconfig_table_put_str(qconfig_table* table, const char* name,
                                         const char* value) {
    if (table == nullptr || name == nullptr || value == nullptr) {
        return -1;
    }
    try {
        // The new line must read back as this very entry, and only as it.
        const std::string_view n = name;
        const std::string_view v = value;
        if (n.find_first_of("\r\n") != std::string_view::npos ||
            v.find('\n') != std::string_view::npos) {
            return -1;
        }
        std::string bytes;
        bytes.append(n).append(1, table->sep).append(v).append(1, '\n');
        Line line = classify(std::move(bytes), table->sep, table->trims());
        // Classifying the new line shows whether it survives a reload: name "a=b" with value "v"
        // gives "a=b=v", which reads back as name "a", so it is refused. A trimmed blank or a
        // stripped final CR is caught the same way.
        if (!line.entry || line.name != n || line.value != v) {
            return -1;
        }
        // Reserving before the last line is touched means that a failure here leaves the table as
        // it was.
        table->lines.reserve(table->lines.size() + 1);
        // Without this, a file ending in "last=z" would run into the new entry on one line.
        if (!table->lines.empty() && table->lines.back().bytes.back() != '\n') {
            table->lines.back().bytes.push_back('\n');
        }
        table->lines.push_back(std::move(line));
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

extern "C" int32_t qconfig_table_save(const qconfig_table* table, const char* path, char sep,
                                      int32_t flags) {
    // Refused before the open, since O_TRUNC would already have emptied the file.
    if (table == nullptr || path == nullptr || sep != table->sep || flags != 0) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return -1;
    }
    bool ok = true;
    for (const auto& line : table->lines) {
        if (!write_all(fd.get(), line.bytes)) {
            ok = false;
            break;
        }
    }
    // close may change errno, so the value from a failed write is kept and put back. A failing
    // close is an error in itself and reports its own errno.
    const int saved_errno = errno;
    if (fd.close() != 0) {
        return -1;
    }
    errno = saved_errno;
    return ok ? 0 : -1;
}

extern "C" const char* qconfig_table_get_str(const qconfig_table* table, const char* name) {
    if (table == nullptr || name == nullptr) {
        return nullptr;
    }
    for (const auto& line : table->lines) {
        if (line.entry && line.name == name) {
            return line.value.c_str();
        }
    }
    return nullptr;
}

extern "C" int32_t qconfig_table_entry_count(const qconfig_table* table) {
    if (table == nullptr) {
        return 0;
    }
    int32_t count = 0;
    for (const auto& line : table->lines) {
        count += line.entry ? 1 : 0;
    }
    return count;
}

extern "C" int32_t qconfig_table_entry(const qconfig_table* table, int32_t index, const char** name,
                                       const char** value) {
    if (table == nullptr || index < 0) {
        return -1;
    }
    for (const auto& line : table->lines) {
        // `index` counts down on entry lines only, because && skips the decrement for others. With
        // a comment, A and B, index 1 drops to 0 at A and matches at B.
        if (line.entry && index-- == 0) {
            if (name != nullptr) {
                *name = line.name.c_str();
            }
            if (value != nullptr) {
                *value = line.value.c_str();
            }
            return 0;
        }
    }
    return -1;
}

extern "C" void qconfig_table_free(qconfig_table* table) {
    delete table;
}
