// Host stand-in of libtolvark: the settings lookup over a KEY=VALUE file and
// the storage-card mount check over /proc/self/mountinfo.
//
// The settings file is read in bounded memory: a line longer than
// kSettingsLineMax bytes is skipped as a whole, and anything but a regular
// file (a FIFO, /dev/zero) is not read at all, so that neither hangs nor
// exhausts a run.
#include "tolvark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "handles.h"
#include "tolvark_host.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

constexpr std::size_t kSettingsLineMax = 4096;

// One settings line: its text when it fits kSettingsLineMax bytes.
enum class SettingsLine { fits, too_long, end };

SettingsLine read_settings_line(FILE* f, std::array<char, kSettingsLineMax>& buffer,
                                std::string_view& line) {
    std::size_t length = 0;
    bool any = false;
    int c;
    while ((c = getc_unlocked(f)) != EOF && c != '\n') {
        any = true;
        if (length < buffer.size()) {
            buffer[length] = static_cast<char>(c);
        }
        ++length;
    }
    if (!any && c == EOF) {
        return SettingsLine::end;
    }
    if (length > buffer.size()) {
        return SettingsLine::too_long;
    }
    line = std::string_view(buffer.data(), length);
    return SettingsLine::fits;
}

// Opens the settings file for reading when it is a regular file, without
// blocking on a FIFO on the way.
FilePtr open_settings(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    FilePtr file(::fdopen(fd.get(), "r"));
    if (file) {
        (void)fd.release();  // closed with the stream
    }
    return file;
}

// Reads one whole line of any length (kernel-made text); false at end of file.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

// Undoes the octal escapes (\040 and the like) of a mountinfo field.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto octal = field.substr(i + 1, 3);
            if (octal.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 +
                                                (octal[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

extern "C" int get_user_module_env(const char* path, const char* key, char* buffer, size_t size) {
    if (path == nullptr || key == nullptr || buffer == nullptr || size == 0) {
        return -1;
    }
    FilePtr file = open_settings(path);
    if (!file) {
        return -1;
    }
    const std::string_view wanted = key;
    std::array<char, kSettingsLineMax> text;
    std::string_view line;
    SettingsLine read;
    while ((read = read_settings_line(file.get(), text, line)) != SettingsLine::end) {
        if (read == SettingsLine::too_long) {
            continue;
        }
        std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        auto equals = text.find('=');
        if (equals == std::string_view::npos || trim(text.substr(0, equals)) != wanted) {
            continue;
        }
        std::string_view value = trim(text.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        const size_t n = std::min(value.size(), size - 1);
        if (n > 0) {  // an empty value's data() may be null, which memcpy must not get
            std::memcpy(buffer, value.data(), n);
        }
        buffer[n] = '\0';
        return 0;
    }
    return -1;
}

extern "C" int tolvark_is_mount_point(const char* dir) {
    if (dir == nullptr) {
        return -1;
    }
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) {
        return -1;
    }
    FilePtr mountinfo(std::fopen("/proc/self/mountinfo", "r"));
    if (!mountinfo) {
        return -1;
    }
    const std::string_view target = resolved;
    std::string line;
    while (read_line(mountinfo.get(), line)) {
        // Fields: mount id, parent id, major:minor, root, mount point, ...
        std::string_view rest = line;
        for (int field = 0; field < 4; ++field) {
            auto blank = rest.find(' ');
            if (blank == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(blank + 1);
        }
        auto blank = rest.find(' ');
        if (unescape_mount_field(rest.substr(0, blank)) == target) {
            return 0;
        }
    }
    return -1;
}

// TOLVARK_CARD_DIR: the card's mount point, given by the build of this library.
extern "C" int check_mount(int /*storage*/) {
    return tolvark_is_mount_point(TOLVARK_CARD_DIR);
}
