#include "hex_digit.h"

#include <bit>
#include <cstring>

bool all_hex_digits(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time. The last block is the text's last sixteen
    // bytes, overlapping the one before.
    if (n >= 16) {
        const auto valid = [](const char* at) {
            return hex_digit_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
        };
        __m128i all = valid(p + n - 16);
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            all = _mm_and_si128(all, valid(p + i));
        }
        return _mm_movemask_epi8(all) == 0xFFFF;
    }
#endif
    // Eight bytes at a time; the last word is the text's last eight bytes,
    // and shorter text goes byte by byte.
    if (n >= 8) {
        const auto bad = [](const char* at) {
            std::uint64_t x = 0;
            std::memcpy(&x, at, 8);
            return non_hex_bytes(x);
        };
        std::uint64_t any = bad(p + n - 8);
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            any |= bad(p + i);
        }
        return any == 0;
    }
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        ok = ok && is_hex_digit(p[i]);
    }
    return ok;
}

std::string hex_text(std::string_view bytes, HexCase letters) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += hex_digit_char(byte >> 4U, letters);
        text += hex_digit_char(byte, letters);
    }
    return text;
}
