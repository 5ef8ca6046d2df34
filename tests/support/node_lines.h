// Node-list lines and text counters shared by the tests of nodelist-upload.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace node_lines {

/// Session keys and an application key: 32 hex digits each.
inline const std::string kNwkSKey = "000102030405060708090A0B0C0D0E0F";
inline const std::string kAppSKey = "0F0E0D0C0B0A09080706050403020100";
inline const std::string kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";

/// The DevAddr of device `n`: 8 upper-case hex digits.
inline std::string devaddr(int n) {
    char text[9];
    (void)std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(n));
    return text;
}

/// A valid ABP line for the DevAddr `address` (no line ending).
inline std::string abp(const std::string& address, const std::string& profile = "class-a") {
    return "ABP," + address + "," + profile + ",port=2," + kNwkSKey + "," + kAppSKey;
}

/// A valid ABP line for device `n` (no line ending).
inline std::string abp(int n, const std::string& profile = "class-a") {
    return abp(devaddr(n), profile);
}

/// A valid OTAA line for `deveui` with a placeholder AppEUI (no line ending).
inline std::string otaa(const std::string& deveui) {
    return "OTAA," + deveui + ",class-a,port=2,-," + kAppKey;
}

/// ABP lines for devices 1 to `count`, each ended by a newline.
inline std::string abp_lines(int count) {
    std::string list;
    for (int n = 1; n <= count; ++n) {
        list += abp(n) + "\n";
    }
    return list;
}

/// The error record's block for a format error (form A) at `line`.
inline std::string form_a(long long line, std::string_view text) {
    return "Error : Line " + std::to_string(line) + " - format error\n" + std::string(text) +
           "\n\n";
}

/// The block for a device the line or the server refused (form B).
inline std::string form_b(long long line, std::string_view key, std::string_view text) {
    return "Error : Line " + std::to_string(line) + " - Devaddr " + std::string(key) +
           " format error or network server node list is full\n" + std::string(text) + "\n\n";
}

/// The block for a device the server never answered for (form C).
inline std::string form_c(long long line, std::string_view key, std::string_view text) {
    return "Error : Line " + std::to_string(line) + " - Devaddr " + std::string(key) +
           " not registered, network server unreachable\n" + std::string(text) + "\n\n";
}

/// How often `what` (not empty) occurs in `text`, overlaps included.
inline int count_in(std::string_view text, std::string_view what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

/// The number of newlines in `text`: its lines, when each ends in one.
inline int lines_in(std::string_view text) {
    return count_in(text, "\n");
}

}  // namespace node_lines
