// Hex digits: the test shared by the node-list checks, the EUI conversion and
// the network-server stand-in, their values, and bytes written as hex text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

/// True when every character of `text` is a hex digit (also for "").
constexpr bool all_hex_digits(std::string_view text) {
    unsigned bad = 0;
    for (const char c : text) {
        bad |= kHexDigitValues[static_cast<unsigned char>(c)] & 0x80U;
    }
    return bad == 0;
}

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
