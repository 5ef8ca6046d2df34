#include "settings_lines.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The first bytes of a line that are kept: enough for any key, its "=" and
// the start of its value.
constexpr std::size_t kHead = 256;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// One line, seen as its first bytes, its length and its first NUL byte.
struct Line {
    std::string head;
    std::size_t length = 0;
    std::size_t first_nul = std::string::npos;
};

// Fills in `out` for the key that `line` belongs to, when it is the first line
// of one of `keys`.
void take_line(const Line& line, const std::vector<std::string_view>& keys,
               std::vector<SettingsLine>& out) {
    std::string_view text = line.head;
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (out[k].found || !text.starts_with(keys[k])) {
            continue;
        }
        std::string_view rest = text.substr(keys[k].size());
        while (!rest.empty() && is_blank(rest.front())) {
            rest.remove_prefix(1);
        }
        if (!rest.starts_with('=')) {
            continue;
        }
        const std::size_t equals = line.head.size() - rest.size();
        rest.remove_prefix(1);
        while (!rest.empty() && is_blank(rest.front())) {
            rest.remove_prefix(1);
        }
        while (!rest.empty() && is_blank(rest.back())) {
            rest.remove_suffix(1);
        }
        const bool cut = line.length > line.head.size();
        out[k] = {.found = true,
                  .length = line.length,
                  .has_value = cut || (!rest.empty() && rest != "\"\""),
                  .nul = line.first_nul != std::string::npos && line.first_nul > equals};
    }
}

}  // namespace

std::vector<SettingsLine> look_at_settings_lines(int fd,
                                                 const std::vector<std::string_view>& keys) {
    std::vector<SettingsLine> out(keys.size());
    Line line;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                take_line(line, keys, out);
                line = Line{};
                continue;
            }
            if (c == '\0' && line.first_nul == std::string::npos) {
                line.first_nul = line.length;
            }
            if (line.head.size() < kHead) {
                line.head += c;
            }
            ++line.length;
        }
    }
    if (line.length > 0) {
        take_line(line, keys, out);
    }
    return out;
}
