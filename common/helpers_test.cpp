/*
 * Checks the small shared helpers against fixed expected results: hex digits and hex text, the
 * millisecond clock, path splitting, error text and pipes. The tests share no state and can run in
 * any order. Those for the clock and the pipe make real system calls, while the others compare
 * plain values.
 */
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "error_text.h"
#include "handles.h"
#include "hex_digit.h"
#include "monotonic_clock.h"
#include "path_text.h"

namespace {

TEST(HexDigit, ValuesOfEveryKindOfByte) {
    struct Case {
        char c;
        int value;  // 255: no hex digit
    };
    // The refused characters sit just outside the three ranges, such as '/' and ':' around the
    // digits. The last four would pass if a bit were mishandled: 0xc1 without its top bit is 'A',
    // and 0x10 with 0x20 set is '0'.
    const Case cases[] = {
        {'0', 0},   {'9', 9},      {'a', 10},     {'f', 15},     {'A', 10},
        {'F', 15},  {'/', 255},    {':', 255},    {'@', 255},    {'G', 255},
        {'`', 255}, {'g', 255},    {' ', 255},    {'\0', 255},   {'\r', 255},
        {'-', 255}, {'\xc1', 255}, {'\xe6', 255}, {'\x10', 255}, {'\x16', 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(hex_digit_value(c.c), c.value);
        EXPECT_EQ(is_hex_digit(c.c), c.value != 255);
    }
    int digits = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const auto c = static_cast<char>(byte);
        EXPECT_EQ(hex_digit_value(c) != 255, is_hex_digit(c)) << byte;
        digits += is_hex_digit(c) ? 1 : 0;
    }
    // 10 digits and 6 letters in each of two cases.
    EXPECT_EQ(digits, 22);
}

TEST(HexDigit, WholeTextsAndDigitsWritten) {
    EXPECT_TRUE(all_hex_digits(""));
    // At 22 bytes this takes the block path: with SSE2, one block starts at 6 and overlaps the one
    // at 0. The other texts here are under 8 bytes and go byte by byte.
    EXPECT_TRUE(all_hex_digits("0123456789abcdefABCDEF"));
    EXPECT_FALSE(all_hex_digits("00g0"));
    EXPECT_FALSE(all_hex_digits("00 0"));
    // The explicit length keeps the NUL inside the text, and the split literal stops "\0" from
    // absorbing the next '0' as an octal digit.
    EXPECT_FALSE(
        all_hex_digits(std::string("00\0"
                                   "0",
                                   4)));

    EXPECT_EQ(hex_digit_char(0), '0');
    EXPECT_EQ(hex_digit_char(11), 'b');
    EXPECT_EQ(hex_digit_char(11, HexCase::upper), 'B');
    EXPECT_EQ(hex_digit_char(0x1f), 'f');  // only the low four bits count
}

TEST(HexText, TwoDigitsPerByteHighFirst) {
    const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
    EXPECT_EQ(hex_text(bytes), "00017f80abff");
    EXPECT_EQ(hex_text(bytes, HexCase::upper), "00017F80ABFF");
    EXPECT_EQ(hex_text(""), "");
}

TEST(MonotonicClock, CountsMilliseconds) {
    const long long before = now_ms();
    const timespec pause{0, 30000000L};
    timespec left{};
    timespec asked = pause;
    // A signal can end the sleep early, so the time left is slept as well; otherwise the lower
    // bound below could fail.
    while (::nanosleep(&asked, &left) != 0 && errno == EINTR) {
        asked = left;
    }
    const long long elapsed = now_ms() - before;
    // Both readings are cut to whole milliseconds, yet 30 ms still shows as at least 30: 10.9 to
    // 40.9 reads as 10 to 40.
    EXPECT_GE(elapsed, 30);
    // Not microseconds: 30 ms of sleep never reads as 30 s.
    EXPECT_LT(elapsed, 30000);
}

TEST(PathText, FolderAndName) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"/opt/lora/etc/defaults", "/opt/lora/etc", "defaults"},
        {"/defaults", "/", "defaults"},
        {"defaults", ".", "defaults"},
        {"etc/defaults", "etc", "defaults"},
        {"/opt/lora/", "/opt/lora", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
        EXPECT_EQ(name_of(c.path), c.name) << c.path;
    }
}

TEST(ErrorText, ReasonAfterWhat) {
    EXPECT_EQ(with_errno("cannot open /x", ENOENT), "cannot open /x: No such file or directory");
    EXPECT_EQ(with_errno("", EACCES), ": Permission denied");
}

TEST(OpenPipe, EndsCarryBytesAndCloseOnExec) {
    Pipe pipe;
    ASSERT_TRUE(open_pipe(pipe));
    for (const int fd : {pipe.read_end.get(), pipe.write_end.get()}) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    ASSERT_EQ(::write(pipe.write_end.get(), "ab", 2), 2);
    // The final read reports end of file only once no write end is open; with this one still open
    // it would block.
    pipe.write_end.reset();
    char buffer[4] = {};
    EXPECT_EQ(::read(pipe.read_end.get(), buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(::read(pipe.read_end.get(), buffer, sizeof buffer), 0);  // the writer has closed
}

}  // namespace
