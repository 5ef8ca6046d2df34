// Finding given bytes in text many bytes at a time: sixteen with SSE2,
// eight in a 64-bit word elsewhere. The line checks of a whole file run on
// these.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

/// Hands found(at + k) the position of every bit k of `mask` from the
/// lowest up, the bits `unit` apart; false once found returns false.
template <typename Found>
bool each_bit(std::uint64_t mask, std::size_t at, unsigned unit, Found& found) {
    for (; mask != 0; mask &= mask - 1) {
        if (!found(at + static_cast<std::size_t>(std::countr_zero(mask)) / unit)) {
            return false;
        }
    }
    return true;
}

/// Calls found(i) for every i where text[i] == c, in order, until found
/// returns false. Blocks of sixteen (SSE2) or eight bytes; the last block is
/// the text's last bytes, without those already looked at.
template <typename Found>
void each(std::string_view text, char c, Found found) {
    const std::size_t n = text.size();
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i wanted = _mm_set1_epi8(c);
        for (std::size_t i = 0; i < n; i += 16) {
            const std::size_t at = i + 16 <= n ? i : n - 16;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, wanted)));
            if (!each_bit(m & (~0U << (i - at)), at, 1, found)) {
                return;
            }
        }
        return;
    }
#endif
    if (std::endian::native == std::endian::little && n >= 8) {
        for (std::size_t i = 0; i < n; i += 8) {
            const std::size_t at = i + 8 <= n ? i : n - 8;
            std::uint64_t x = 0;
            std::memcpy(&x, text.data() + at, 8);
            if (!each_bit(matches(x, c) & (~std::uint64_t{0} << (8 * (i - at))), at, 8, found)) {
                return;
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] == c && !found(i)) {
            return;
        }
    }
}

/// The first of `a` and `b` in [from, to), or `to`.
inline const char* find_either(const char* from, const char* to, char a, char b) {
    std::size_t i = 0;
    const auto n = static_cast<std::size_t>(to - from);
#if defined(__SSE2__)
    const __m128i wa = _mm_set1_epi8(a);
    const __m128i wb = _mm_set1_epi8(b);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, wa), _mm_cmpeq_epi8(x, wb))));
        if (m != 0) {
            return from + i + std::countr_zero(m);
        }
    }
#endif
    for (; i < n; ++i) {
        if (from[i] == a || from[i] == b) {
            return from + i;
        }
    }
    return to;
}

}  // namespace byte_scan
