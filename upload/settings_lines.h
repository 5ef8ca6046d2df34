// A look of our own at the lines of the settings file, for what the platform's
// lookup cannot tell: it leaves a value empty when the key's line is too long
// for its buffer, and hands on a value with a NUL byte cut at that byte.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

/// What the first line of one key ("KEY=VALUE", blanks around either part)
/// holds.
struct SettingsLine {
    bool found = false;      ///< the file has a line for the key
    std::size_t length = 0;  ///< that line's length, without its newline
    bool has_value = false;  ///< its value is not empty (nor only "")
    bool nul = false;        ///< its value holds a NUL byte
};

/// Reads the settings file `fd` (from its current offset, to its end, in
/// bounded memory) and says what the first line of each of `keys` holds, in
/// the order of `keys`. Lines that cannot be read stay as found so far.
std::vector<SettingsLine> look_at_settings_lines(int fd, const std::vector<std::string_view>& keys);
