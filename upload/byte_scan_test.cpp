// The byte sets of a text against a byte-by-byte reading of the same text:
// every length around the block and word edges, bytes from 0x80 up beside
// hex digits (where a carry between bytes would show), and texts longer
// than one span.
#include "byte_scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "hex_digit.h"

namespace {

using namespace std::string_literals;

// Text of `length` bytes cycling through `alphabet`, from `offset` on.
std::string text_of(const std::string& alphabet, std::size_t length, std::size_t offset) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += alphabet[(i * 7 + offset) % alphabet.size()];
    }
    return text;
}

bool bit(const byte_scan::Classes::Bits& set, std::size_t i) {
    return ((set[i / 64] >> (i % 64)) & 1U) != 0;
}

TEST(Classify, EveryByteIsInTheSetsItBelongsTo) {
    // Hex digits of both cases, their neighbours in the byte table, the
    // separator, and bytes from 0x80 up (0xB0 and 0xC1 are '0' and 'A' with
    // the top bit set).
    const std::string alphabet = "09afAF/:@G`g,;\x80\xB0\xC1\xFF \t"s + std::string(1, '\0');
    for (std::size_t length = 0; length <= 530; ++length) {
        for (std::size_t offset = 0; offset < 3; ++offset) {
            const std::string text = text_of(alphabet, length, offset);
            byte_scan::Classes c;
            byte_scan::classify(text, ',', c);
            const std::size_t n = std::min(length, byte_scan::kClassSpan);
            ASSERT_EQ(c.size, n) << "length " << length;
            bool ascii = true;
            for (std::size_t i = 0; i < n; ++i) {
                const char b = text[i];
                ASSERT_EQ(bit(c.separator, i), b == ',') << "length " << length << ", byte " << i;
                ASSERT_EQ(bit(c.non_hex, i), !is_hex_digit(b))
                    << "length " << length << ", byte " << i;
                ascii = ascii && static_cast<unsigned char>(b) < 0x80;
            }
            ASSERT_EQ(c.ascii, ascii) << "length " << length;
            // Bits past the end of the last word in use are clear.
            for (std::size_t i = n; n % 64 != 0 && i < (n / 64 + 1) * 64; ++i) {
                ASSERT_FALSE(bit(c.separator, i) || bit(c.non_hex, i))
                    << "length " << length << ", bit " << i;
            }
        }
    }
}

TEST(Classify, SeparatorsAreFoundInOrderAndTheWalkStopsWhenAsked) {
    const std::string text = std::string(70, 'x') + ";" + std::string(10, 'y') + ";;" + "z;";
    byte_scan::Classes c;
    byte_scan::classify(text, ';', c);
    std::vector<std::size_t> found;
    EXPECT_TRUE(byte_scan::each_in(c.separator, c.size, [&](std::size_t at) {
        found.push_back(at);
        return true;
    }));
    EXPECT_EQ(found, (std::vector<std::size_t>{70, 81, 82, 84}));
    found.clear();
    EXPECT_FALSE(byte_scan::each_in(c.separator, c.size, [&](std::size_t at) {
        found.push_back(at);
        return found.size() < 2;
    }));
    EXPECT_EQ(found, (std::vector<std::size_t>{70, 81}));
}

TEST(Classify, NoneInLooksAtThePartOnlyAndRefusesWhatLiesOutside) {
    // Hex digits with one 'x' at 63 and one at 130: parts on either side of
    // each, across a word edge, and up to the end.
    std::string text(140, 'a');
    text[63] = 'x';
    text[130] = 'x';
    byte_scan::Classes c;
    byte_scan::classify(text, ',', c);
    const std::string_view t(text);
    const struct {
        std::size_t from, length;
        bool clear;
    } cases[] = {{0, 63, true},   {0, 64, false},  {63, 1, false}, {64, 64, true},
                 {64, 66, true},  {64, 67, false}, {131, 9, true}, {120, 20, false},
                 {0, 140, false}, {5, 0, true},    {128, 2, true}};
    for (const auto& k : cases) {
        EXPECT_EQ(c.none_in(c.non_hex, t, t.substr(k.from, k.length)), k.clear)
            << "from " << k.from << ", " << k.length << " bytes";
    }
    const std::string other(10, 'a');
    EXPECT_FALSE(c.contains(t, other));
    EXPECT_FALSE(c.none_in(c.non_hex, t, other));
    // Past the bytes described: the span ends at kClassSpan.
    const std::string longer(byte_scan::kClassSpan + 20, 'a');
    byte_scan::classify(longer, ',', c);
    const std::string_view l(longer);
    EXPECT_TRUE(c.none_in(c.non_hex, l, l.substr(byte_scan::kClassSpan - 8, 8)));
    EXPECT_FALSE(c.none_in(c.non_hex, l, l.substr(byte_scan::kClassSpan - 8, 9)));
}

}  // namespace
