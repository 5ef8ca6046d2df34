#include "str2hex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hex_digit.h"

namespace {

// Digit values for '0' (0x30) up to 'f' (0x66); 255 between the ranges.
constexpr std::array<uint8_t, 55> kDigitValues = [] {
    std::array<uint8_t, 55> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        const char c = static_cast<char>('0' + i);
        if (c >= '0' && c <= '9') {
            table[i] = static_cast<uint8_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            table[i] = static_cast<uint8_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            table[i] = static_cast<uint8_t>(c - 'a' + 10);
        } else {
            table[i] = 255;
        }
    }
    return table;
}();

}  // namespace

extern "C" int char2num(char c) {
    const auto index = static_cast<uint8_t>(static_cast<uint8_t>(c) - '0');
    return index < kDigitValues.size() ? kDigitValues[index] : 255;
}

extern "C" int str2hex(const char* text, uint8_t* out, int32_t capacity, int32_t* count) {
    if (text == nullptr || count == nullptr) {
        return -1;
    }
    const size_t length = std::strlen(text);
    if (length % 2 != 0) {
        return -1;
    }
    const size_t bytes = length / 2;
    if (capacity < 0 || bytes > static_cast<size_t>(capacity)) {
        *count = 0;
        return -1;
    }
    *count = static_cast<int32_t>(bytes);
    if (bytes == 0) {
        return 0;
    }
    if (out == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < bytes; ++i) {
        const char high = text[2 * i];
        const char low = text[2 * i + 1];
        if (!is_hex_digit(high) || !is_hex_digit(low)) {
            return -1;
        }
        out[i] = static_cast<uint8_t>(char2num(high) * 16 + char2num(low));
    }
    return 0;
}
