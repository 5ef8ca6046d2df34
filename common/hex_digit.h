// Hex digits: the test shared by the node-list checks, the EUI conversion and
// the network-server stand-in, their values, and bytes written as hex text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// True for '0' to '9', 'A' to 'F' and 'a' to 'f': a digit, or a letter from
/// 'A' to 'F' once the character's 0x20 bit is cleared (which folds 'a'-'f'
/// onto 'A'-'F').
constexpr bool is_hex_digit(char c) {
    const char upper = static_cast<char>(c & ~0x20);
    return (c >= '0' && c <= '9') || (upper >= 'A' && upper <= 'F');
}

/// The value of every byte as a hex digit, 0 to 15, or 255 for a byte that
/// is_hex_digit refuses: looked up without a branch, so that a check over a
/// whole file of keys stays cheap.
inline constexpr std::array<std::uint8_t, 256> kHexDigitValues = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        const auto c = static_cast<char>(byte);
        const auto upper = static_cast<char>(c & ~0x20);
        table[byte] = !is_hex_digit(c) ? 255
                      : c <= '9'       ? static_cast<std::uint8_t>(c - '0')
                                       : static_cast<std::uint8_t>(upper - 'A' + 10);
    }
    return table;
}();

/// The value 0 to 15 of the hex digit `c`; 255 when `c` is none.
constexpr int hex_digit_value(char c) {
    return kHexDigitValues[static_cast<unsigned char>(c)];
}

/// The top bit of each of the 8 bytes of `x` that is not a hex digit, and no
/// other bit. For the low seven bits of a byte, adding 0x80 - lo sets its top
/// bit exactly when they are lo or more, without a carry into the next byte;
/// a digit is '0' to '9', a letter with its 0x20 bit set 'a' to 'f', and a
/// byte from 0x80 up is none.
constexpr std::uint64_t non_hex_bytes(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t low7 = x & (kOnes * 0x7F);
    const std::uint64_t folded = low7 | (kOnes * 0x20);
    const std::uint64_t digit = (low7 + kOnes * (0x80 - '0')) & ~(low7 + kOnes * (0x80 - '9' - 1));
    const std::uint64_t letter =
        (folded + kOnes * (0x80 - 'a')) & ~(folded + kOnes * (0x80 - 'f' - 1));
    return (x | ~(digit | letter)) & (kOnes * 0x80);
}

#if defined(__SSE2__)
/// 0xFF in each byte of `x` that is a hex digit, 0 in the others: one whose
/// distance above '0' is at most 9, or, with its 0x20 bit set, above 'a' at
/// most 5 (distances taken without sign).
inline __m128i hex_digit_bytes(__m128i x) {
    const __m128i digit = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit),
                        _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter));
}
#endif

/// True when every character of `text` is a hex digit (also for ""). Looks
/// at many bytes at a time: a check over a whole file of keys stays cheap.
bool all_hex_digits(std::string_view text);

/// Which letters hex text is written in.
enum class HexCase { lower, upper };

/// The hex digit of `value`'s low four bits.
constexpr char hex_digit_char(unsigned value, HexCase letters = HexCase::lower) {
    constexpr char kLower[] = "0123456789abcdef";
    constexpr char kUpper[] = "0123456789ABCDEF";
    return (letters == HexCase::lower ? kLower : kUpper)[value & 0x0fU];
}

/// `bytes` as hex text, two digits a byte, the high digit first.
std::string hex_text(std::string_view bytes, HexCase letters = HexCase::lower);
