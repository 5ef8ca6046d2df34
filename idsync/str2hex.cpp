/*
 * Turns hex text into bytes, taking digit values from hex_digit.h; *count is set before the digits
 * are looked at, so a bad digit still leaves the full byte count there.
 */
#include "str2hex.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hex_digit.h"

extern "C" int char2num(char c) {
    return hex_digit_value(c);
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
    // The negative test must come first: the cast would turn -1 into a huge size_t that lets long
    // text pass.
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
