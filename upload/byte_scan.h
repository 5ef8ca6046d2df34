// Finding given bytes in text many bytes at a time: sixteen with SSE2,
// eight in a 64-bit word elsewhere. The line checks of a whole file run on
// these: one pass over a line tells where its separators are, and which of
// its bytes are hex digits or ASCII.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "hex_digit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace byte_scan {

/// The byte `c` in each of the 8 bytes of a word.
constexpr std::uint64_t bytes_of(unsigned char c) {
    return 0x0101010101010101ULL * c;
}

/// The top bit of each byte of `x` that equals `c`, and no other bit (no
/// carry crosses from one byte into the next).
constexpr std::uint64_t matches(std::uint64_t x, char c) {
    constexpr std::uint64_t low7 = bytes_of(0x7F);
    const std::uint64_t y = x ^ bytes_of(static_cast<unsigned char>(c));
    return ~(((y & low7) + low7) | y | low7);
}

/// The most bytes of text that one Classes describes.
inline constexpr std::size_t kClassSpan = 512;

/// Two sets of the bytes of one text of at most kClassSpan bytes, a bit for
/// each byte (bit i % 64 of word i / 64): the separator, and the bytes that
/// are not hex digits; and whether every byte is ASCII (below 0x80). Bits
/// past `size` are 0 in the last word in use; later words are not looked at.
struct Classes {
    using Bits = std::array<std::uint64_t, kClassSpan / 64>;
    std::size_t size = 0;  ///< bytes described, from the text's first
    bool ascii = false;    ///< no byte from 0x80 up among them
    Bits separator{};
    Bits non_hex{};

    /// True when `part` is a view into the first `size` bytes of `text` (the
    /// text these sets were made of).
    [[nodiscard]] bool contains(std::string_view text, std::string_view part) const {
        const auto from = reinterpret_cast<std::uintptr_t>(part.data()) -
                          reinterpret_cast<std::uintptr_t>(text.data());
        return from < size && part.size() <= size - from;
    }

    /// True when `part` is a view into the first `size` bytes of `text` and
    /// none of its bytes is in `set`; for an empty part, true.
    [[nodiscard]] bool none_in(const Bits& set, std::string_view text,
                               std::string_view part) const {
        if (part.empty()) {
            return true;
        }
        const auto from = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(part.data()) -
                                                   reinterpret_cast<std::uintptr_t>(text.data()));
        const std::size_t to = from + part.size();
        // (size is at most kClassSpan; saying so keeps the words in bounds
        // for the compiler too.)
        if (!contains(text, part) || to > kClassSpan) {
            return false;
        }
        const std::size_t first = from / 64;
        const std::size_t last = (to - 1) / 64;
        const std::uint64_t head = set[first] >> (from % 64);
        if (first == last) {
            const std::size_t length = to - from;
            return (head & (length == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1)) ==
                   0;
        }
        if (head != 0) {
            return false;
        }
        for (std::size_t w = first + 1; w < last; ++w) {
            if (set[w] != 0) {
                return false;
            }
        }
        return to % 64 == 0 || (set[last] & ((std::uint64_t{1} << (to % 64)) - 1)) == 0;
    }
};

/// The separators, the bytes that are not hex digits and those from 0x80 up
/// among the 16 bytes at `at`, a bit a byte.
struct BlockBits {
    std::uint64_t separator, non_hex, non_ascii;
};

inline BlockBits classify_block(const char* at, char separator) {
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto bits = [](__m128i m) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
    };
    return {bits(_mm_cmpeq_epi8(x, _mm_set1_epi8(separator))), bits(hex_digit_bytes(x)) ^ 0xFFFFU,
            bits(x)};
#else
    // Two words of eight bytes; the top bit of each byte gathered into one
    // bit a byte by a multiplication that moves byte k's bit to bit 56 + k.
    const auto gather = [](std::uint64_t top) {
        return ((top >> 7) * 0x0102040810204080ULL) >> 56;
    };
    BlockBits b{0, 0, 0};
    for (unsigned half = 0; half < 2; ++half) {
        std::uint64_t x = 0;
        std::memcpy(&x, at + 8 * half, 8);
        if constexpr (std::endian::native == std::endian::big) {
            x = __builtin_bswap64(x);
        }
        b.separator |= gather(matches(x, separator)) << (8 * half);
        b.non_hex |= gather(non_hex_bytes(x)) << (8 * half);
        b.non_ascii |= gather(x & bytes_of(0x80)) << (8 * half);
    }
    return b;
#endif
}

/// The sets of the bytes from `at` to `n` (fewer than sixteen) of `text`,
/// without reading past it.
inline BlockBits classify_tail(const char* text, std::size_t n, std::size_t at, char separator) {
    if (n >= 16) {
        // The text's last sixteen bytes, the bits of those before `at` dropped.
        const BlockBits b = classify_block(text + n - 16, separator);
        const auto drop = static_cast<unsigned>(at + 16 - n);
        return {b.separator >> drop, b.non_hex >> drop, b.non_ascii >> drop};
    }
    std::array<char, 16> copy{};
    std::memcpy(copy.data(), text + at, n - at);
    const BlockBits b = classify_block(copy.data(), separator);
    const std::uint64_t kept = (std::uint64_t{1} << (n - at)) - 1;
    return {b.separator & kept, b.non_hex & kept, b.non_ascii & kept};
}

/// Fills `out` with the sets of the first min(text.size(), kClassSpan)
/// bytes of `text`, sixteen bytes at a time.
inline void classify(std::string_view text, char separator, Classes& out) {
    const std::size_t n = std::min(text.size(), kClassSpan);
    const char* p = text.data();
    out.size = n;
    std::uint64_t non_ascii = 0;
    // The words of 64 bytes, then the word of the rest.
    std::size_t at = 0;
    for (; at + 64 <= n; at += 64) {
        const BlockBits b0 = classify_block(p + at, separator);
        const BlockBits b1 = classify_block(p + at + 16, separator);
        const BlockBits b2 = classify_block(p + at + 32, separator);
        const BlockBits b3 = classify_block(p + at + 48, separator);
        const std::size_t w = at / 64;
        out.separator[w] =
            b0.separator | b1.separator << 16 | b2.separator << 32 | b3.separator << 48;
        out.non_hex[w] = b0.non_hex | b1.non_hex << 16 | b2.non_hex << 32 | b3.non_hex << 48;
        non_ascii |= b0.non_ascii | b1.non_ascii | b2.non_ascii | b3.non_ascii;
    }
    if (at < n) {
        const std::size_t w = at / 64;
        std::uint64_t separators = 0;
        std::uint64_t non_hex = 0;
        for (unsigned shift = 0; at < n; at += 16, shift += 16) {
            const BlockBits b = at + 16 <= n ? classify_block(p + at, separator)
                                             : classify_tail(p, n, at, separator);
            separators |= b.separator << shift;
            non_hex |= b.non_hex << shift;
            non_ascii |= b.non_ascii;
        }
        out.separator[w] = separators;
        out.non_hex[w] = non_hex;
    }
    out.ascii = non_ascii == 0;
}

/// Calls found(i) for every bit i of `set` below `size`, from the lowest
/// up, until found returns false; false then, true otherwise.
template <typename Found>
bool each_in(const Classes::Bits& set, std::size_t size, Found found) {
    for (std::size_t w = 0; w * 64 < size; ++w) {
        for (std::uint64_t mask = set[w]; mask != 0; mask &= mask - 1) {
            if (!found(w * 64 + static_cast<std::size_t>(std::countr_zero(mask)))) {
                return false;
            }
        }
    }
    return true;
}

/// The first of `a`, `b` and `c` in [from, to), or `to`.
inline const char* find_any(const char* from, const char* to, char a, char b, char c) {
    std::size_t i = 0;
    const auto n = static_cast<std::size_t>(to - from);
#if defined(__SSE2__)
    const __m128i wa = _mm_set1_epi8(a);
    const __m128i wb = _mm_set1_epi8(b);
    const __m128i wc = _mm_set1_epi8(c);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, wa), _mm_cmpeq_epi8(x, wb)), _mm_cmpeq_epi8(x, wc))));
        if (m != 0) {
            return from + i + std::countr_zero(m);
        }
    }
#endif
    for (; i < n; ++i) {
        if (from[i] == a || from[i] == b || from[i] == c) {
            return from + i;
        }
    }
    return to;
}

}  // namespace byte_scan
