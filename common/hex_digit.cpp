#include "hex_digit.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The byte `c` in each of the 8 bytes of a word.
constexpr std::uint64_t bytes_of(unsigned char c) {
    return 0x0101010101010101ULL * c;
}

}  // namespace

bool all_hex_digits(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time, with signed compares: a byte from 0x80 up is
    // negative and so below '0'. The last block is the text's last sixteen
    // bytes, overlapping the one before.
    if (n >= 16) {
        const __m128i below_digits = _mm_set1_epi8('0' - 1);
        const __m128i above_digits = _mm_set1_epi8('9' + 1);
        const __m128i below_letters = _mm_set1_epi8('a' - 1);
        const __m128i above_letters = _mm_set1_epi8('f' + 1);
        const __m128i case_bit = _mm_set1_epi8(0x20);
        const auto valid = [&](const char* at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i low = _mm_or_si128(x, case_bit);
            return _mm_or_si128(
                _mm_and_si128(_mm_cmpgt_epi8(x, below_digits), _mm_cmplt_epi8(x, above_digits)),
                _mm_and_si128(_mm_cmpgt_epi8(low, below_letters),
                              _mm_cmplt_epi8(low, above_letters)));
        };
        __m128i all = valid(p + n - 16);
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            all = _mm_and_si128(all, valid(p + i));
        }
        return _mm_movemask_epi8(all) == 0xFFFF;
    }
#endif
    // Eight bytes at a time: for a byte below 0x80, adding 0x80 - lo sets its
    // top bit exactly when it is lo or more, without a carry into the next
    // byte. A digit is '0' to '9'; a letter, with its 0x20 bit set, 'a' to
    // 'f'. A byte from 0x80 up has its top bit set in x itself. The last
    // word is the text's last eight bytes; shorter text goes byte by byte.
    if (n >= 8) {
        const auto bad = [](const char* at) {
            std::uint64_t x = 0;
            std::memcpy(&x, at, 8);
            const std::uint64_t low = x | bytes_of(0x20);
            const std::uint64_t digit =
                (x + bytes_of(0x80 - '0')) & ~(x + bytes_of(0x80 - '9' - 1));
            const std::uint64_t letter =
                (low + bytes_of(0x80 - 'a')) & ~(low + bytes_of(0x80 - 'f' - 1));
            return x | ~(digit | letter);
        };
        std::uint64_t any = bad(p + n - 8);
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            any |= bad(p + i);
        }
        return (any & bytes_of(0x80)) == 0;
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
