// str2hex and char2num on any text and any capacity.
//
// Input: one byte giving the capacity (-1 to 20), then the text (up to its
// first NUL). The output is a heap block of exactly that capacity, so that a
// write past its end is caught. Checked against the contract: the result and
// the count for odd, too long, non-hex and good texts; the pairs before a
// non-hex character converted, and no byte touched beyond those converted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "str2hex.h"

namespace {

using fuzz::check;
using fuzz::digit_value;

constexpr uint8_t kUntouched = 0xA5;
constexpr int32_t kCountUntouched = 0x5A5A5A5A;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const int32_t capacity = static_cast<int32_t>(data[0] % 22) - 1;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    text.resize(std::strlen(text.c_str()));
    for (char c : text) {
        const int expected = digit_value(c);
        check(char2num(c) == (expected < 0 ? 255 : expected), "char2num");
    }
    check(char2num('\0') == 255, "char2num of NUL");

    const std::size_t room = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    const std::unique_ptr<uint8_t[]> out(new uint8_t[room == 0 ? 1 : room]);
    std::memset(out.get(), kUntouched, room == 0 ? 1 : room);
    int32_t count = kCountUntouched;
    const int rc = str2hex(text.c_str(), room == 0 ? nullptr : out.get(), capacity, &count);

    const std::size_t pairs = text.size() / 2;
    std::size_t converted = 0;  // bytes that must hold converted pairs
    if (text.size() % 2 != 0) {
        check(rc == -1, "an odd length was taken");
        check(count == kCountUntouched, "an odd length set the count");
    } else if (capacity < 0 || pairs > static_cast<std::size_t>(capacity)) {
        check(rc == -1, "too long a text was taken");
        check(count == 0, "too long a text did not set the count to 0");
    } else {
        check(count == static_cast<int32_t>(pairs), "count is not length / 2");
        std::size_t good = 0;
        while (good < pairs && digit_value(text[2 * good]) >= 0 &&
               digit_value(text[2 * good + 1]) >= 0) {
            ++good;
        }
        check((rc == 0) == (good == pairs), "result disagrees with the digits");
        converted = good;
    }
    for (std::size_t i = 0; i < room; ++i) {
        if (i < converted) {
            const int value = digit_value(text[2 * i]) * 16 + digit_value(text[2 * i + 1]);
            check(out[i] == value, "a pair was converted wrong");
        } else {
            check(out[i] == kUntouched, "a byte beyond those converted was touched");
        }
    }
    return 0;
}
