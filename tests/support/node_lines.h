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
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(n));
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
