/*
 * Runs str2hex over a table of inputs and compares char2num with the C library for all 256
 * character codes. Output and count start from marker values, so a write that should not happen
 * shows up as well as a wrong result.
 */
#include "str2hex.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Str2hexCase {
    const char* name;
    const char* text;
    int32_t capacity;
    int rc;
    int32_t count;  // kUnset: not written
    Bytes out;      // the first bytes of the output afterwards; the rest stays 0xAA
};

// No row expects 77 from a conversion, so finding it afterwards means str2hex returned without
// setting the count.
constexpr int32_t kUnset = 77;

const Str2hexCase kStr2hex[] = {
    {"16 digits", "021A2BFFFE3C4D5E", 8, 0, 8, {0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E}},
    {"lower case", "021a2bfffe3c4d5e", 8, 0, 8, {0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E}},
    {"12 digits leave the rest", "021A2B3C4D5E", 8, 0, 6, {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
    {"empty", "", 8, 0, 0, {}},
    {"odd length", "021", 8, -1, kUnset, {}},
    {"18 digits exceed 8", "021A2BFFFE3C4D5E00", 8, -1, 0, {}},
    {"exactly the capacity", "0102", 2, 0, 2, {0x01, 0x02}},
    {"one byte over the capacity", "010203", 2, -1, 0, {}},
    {"negative capacity", "", -1, -1, 0, {}},
    {"bad pair after a good one", "02G1", 8, -1, 2, {0x02}},
    {"bad first pair", "zz00", 8, -1, 2, {}},
    {"colon", "0:", 8, -1, 1, {}},
    {"at sign", "@0", 8, -1, 1, {}},
    {"blank", "0 ", 8, -1, 1, {}},
    {"letter beyond f", "0g", 8, -1, 1, {}},
};

TEST(Str2hex, ConvertsPairsAndLeavesTheRestUntouched) {
    for (const auto& c : kStr2hex) {
        SCOPED_TRACE(c.name);
        // Two bytes more than the largest capacity in the table, so a write just past the end is
        // seen.
        uint8_t out[10];
        std::fill(std::begin(out), std::end(out), 0xAA);
        int32_t count = kUnset;
        EXPECT_EQ(str2hex(c.text, out, c.capacity, &count), c.rc);
        EXPECT_EQ(count, c.count);
        Bytes expected(std::begin(out), std::end(out));
        // For "02G1" the expected buffer is 0x02 and then nine times 0xAA.
        std::fill(expected.begin(), expected.end(), 0xAA);
        std::copy(c.out.begin(), c.out.end(), expected.begin());
        EXPECT_EQ(Bytes(std::begin(out), std::end(out)), expected);
    }
}

TEST(Char2num, GivesDigitValuesAnd255ForEverythingElse) {
    for (int code = 0; code < 256; ++code) {
        const char c = static_cast<char>(code);
        const char digit[2] = {c, '\0'};
        // isxdigit gets the int code because a negative char is outside its domain. strtol gives 0
        // for a non-digit, the same as for '0', so 255 is chosen separately.
        const int expected =
            std::isxdigit(code) != 0 ? static_cast<int>(std::strtol(digit, nullptr, 16)) : 255;
        EXPECT_EQ(char2num(c), expected) << "character code " << code;
    }
    EXPECT_EQ(char2num('a'), 10);
    EXPECT_EQ(char2num('A'), 10);
    EXPECT_EQ(char2num('G'), 255);
}

}  // namespace
