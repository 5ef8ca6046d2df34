// The line reader over real files and pipes: line ends, blank lines, the
// byte-order mark, long lines and where each line lies in the file.
#include "line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

struct Seen {
    std::int64_t number;
    std::string text;  // the stored bytes
    std::size_t length;
    std::string ending;
    std::int64_t offset;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.number << ", \"" << s.text.substr(0, 20) << "\", " << s.length << ", "
              << testing::PrintToString(s.ending) << ", " << s.offset << "}";
}

// Every line the reader gives for the file `fd`, and the count of lines read.
std::vector<Seen> read_all_lines(int fd, std::int64_t& lines_read) {
    LineReader reader(fd);
    PhysicalLine line;
    std::vector<Seen> seen;
    ReadResult r;
    while ((r = reader.read(line)) == ReadResult::line) {
        seen.push_back({line.number, std::string(line.view()), line.length,
                        std::string(line.ending), line.offset});
    }
    EXPECT_EQ(r, ReadResult::end_of_file);
    lines_read = reader.lines_read();
    return seen;
}

TEST(LineReader, LineEndsBlankLinesAndTheByteOrderMark) {
    const std::string x65535(65535, 'x');
    const struct {
        const char* name;
        std::string content;
        std::vector<Seen> lines;
        std::int64_t lines_read;
    } cases[] = {
        {"empty file", "", {}, 0},
        {"LF, last line without one", "a\nbc", {{1, "a", 1, "\n", 0}, {2, "bc", 2, "", 2}}, 2},
        {"CRLF", "a\r\nb\r\n", {{1, "a", 1, "\r\n", 0}, {2, "b", 1, "\r\n", 3}}, 2},
        {"lone CRs",
         "a\rb\rc",
         {{1, "a", 1, "\r", 0}, {2, "b", 1, "\r", 2}, {3, "c", 1, "", 4}},
         3},
        {"CR, then CRLF: an empty line between",
         "a\r\r\nb",
         {{1, "a", 1, "\r", 0}, {3, "b", 1, "", 4}},
         3},
        {"LF CR: a CR line end after an LF one",
         "a\n\rb",
         {{1, "a", 1, "\n", 0}, {3, "b", 1, "", 3}},
         3},
        {"blanks and tabs only are counted, not given",
         "\n \t\n\r\n\tx \n",
         {{4, "\tx ", 3, "\n", 6}},
         4},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "a\n",
         {{1, "a", 1, "\n", 3}},
         1},
        {"byte-order mark alone", "\xEF\xBB\xBF", {}, 0},
        {"part of a mark is text",
         "\xEF\xBB"
         "a",
         {{1,
           "\xEF\xBB"
           "a",
           3, "", 0}},
         1},
        {"a mark after the start is text",
         "a\n\xEF\xBB\xBF"
         "b",
         {{1, "a", 1, "\n", 0},
          {2,
           "\xEF\xBB\xBF"
           "b",
           4, "", 2}},
         2},
        {"NUL bytes are text", "a\0b\n"s, {{1, "a\0b"s, 3, "\n", 0}}, 1},
        {"a long line keeps its first 512 bytes and its length",
         std::string(100000, 'z') + "\nb",
         {{1, std::string(512, 'z'), 100000, "\n", 0}, {2, "b", 1, "", 100001}},
         2},
        {"CRLF split by the end of the read buffer",
         x65535 + "\r\nb",
         {{1, x65535.substr(0, 512), 65535, "\r\n", 0}, {2, "b", 1, "", 65537}},
         2},
        {"lone CR at the end of the read buffer",
         x65535 + "\rb",
         {{1, x65535.substr(0, 512), 65535, "\r", 0}, {2, "b", 1, "", 65536}},
         2},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir.file("list"), c.content));
        UniqueFd fd(::open(dir.file("list").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        std::int64_t lines_read = -1;
        EXPECT_EQ(read_all_lines(fd.get(), lines_read), c.lines);
        EXPECT_EQ(lines_read, c.lines_read);
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(count_lines(fd.get()), c.lines_read);
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "count_lines moved the offset";
    }
}

TEST(LineReader, OffsetsAreFileOffsetsFromWhereReadingBegan) {
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("list"), "skipped\nab\ncd\n"));
    UniqueFd fd(::open(dir.file("list").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::lseek(fd.get(), 8, SEEK_SET), 8);
    EXPECT_EQ(count_lines(fd.get()), 2);
    std::int64_t lines_read = 0;
    const std::vector<Seen> expected = {{1, "ab", 2, "\n", 8}, {2, "cd", 2, "\n", 11}};
    EXPECT_EQ(read_all_lines(fd.get(), lines_read), expected);
}

TEST(LineReader, PipesAreReadButNotCountedAndReadErrorsReported) {
    Pipe pipe;
    ASSERT_TRUE(open_pipe(pipe));
    UniqueFd& reading = pipe.read_end;
    UniqueFd& writing = pipe.write_end;
    ASSERT_EQ(::write(writing.get(), "a\rb", 3), 3);
    writing.reset();
    EXPECT_EQ(count_lines(reading.get()), -1);
    std::int64_t lines_read = 0;
    const std::vector<Seen> expected = {{1, "a", 1, "\r", 0}, {2, "b", 1, "", 2}};
    EXPECT_EQ(read_all_lines(reading.get(), lines_read), expected);

    ScratchDir dir;
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    LineReader reader(folder.get());
    PhysicalLine line;
    EXPECT_EQ(reader.read(line), ReadResult::error);
    EXPECT_EQ(reader.error(), EISDIR);
}

// A carriage return last in what a pipe has given ends its line at once, and
// a newline that comes after it is still part of that line end.
TEST(LineReader, ACarriageReturnLastInAPipeEndsItsLineAtOnce) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    // Should the reader wait for the next byte, the alarm ends the wait and the
    // test fails instead of hanging.
    struct sigaction on_alarm {};
    on_alarm.sa_handler = [](int) {};
    sigemptyset(&on_alarm.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &before), 0);
    itimerval in_10s{};
    in_10s.it_value.tv_sec = 10;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &in_10s, nullptr), 0);
    LineReader reader(reading.get(), [] { return true; });
    PhysicalLine line;
    std::vector<Seen> seen;
    for (const std::string_view piece : {"OTAA\r"sv, "\nABP\r"sv, "\r\nOTAA,1\n"sv}) {
        ASSERT_EQ(::write(writing.get(), piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
        ASSERT_EQ(reader.read(line), ReadResult::line) << "the line was held back";
        seen.push_back({line.number, std::string(line.view()), line.length,
                        std::string(line.ending), line.offset});
    }
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &before, nullptr);
    writing.reset();
    EXPECT_EQ(reader.read(line), ReadResult::end_of_file);
    // The newline after the first CR belongs to it; the CRLF after the second
    // CR is an empty line of its own, counted but not returned.
    const std::vector<Seen> expected = {
        {1, "OTAA", 4, "\r", 0}, {2, "ABP", 3, "\r", 6}, {4, "OTAA,1", 6, "\n", 12}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(reader.lines_read(), 4);
}

// Line numbers go on past 32 bits: the count starts just below 2^31.
TEST(LineReader, NumbersPast32Bits) {
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file("list"), "\n\nOTAA\n"));
    const UniqueFd fd(::open(dir.file("list").c_str(), O_RDONLY | O_CLOEXEC));
    LineReader reader(fd.get(), nullptr, 2147483647);
    PhysicalLine line;
    ASSERT_EQ(reader.read(line), ReadResult::line);
    EXPECT_EQ(line.number, 2147483650);
    EXPECT_EQ(reader.read(line), ReadResult::end_of_file);
    EXPECT_EQ(reader.lines_read(), 2147483650);
}

// A read that waits for input (a terminal, a pipe whose writer is silent)
// returns when a signal comes and `stop` says so.
TEST(LineReader, ASignalEndsAWaitingRead) {
    Pipe pipe;
    ASSERT_TRUE(open_pipe(pipe));
    UniqueFd& reading = pipe.read_end;
    UniqueFd& writing = pipe.write_end;
    ASSERT_EQ(::write(writing.get(), "a\n", 2), 2);
    struct sigaction on_alarm {};
    on_alarm.sa_handler = [](int) {};
    sigemptyset(&on_alarm.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &before), 0);
    LineReader reader(reading.get(), [] { return true; });
    PhysicalLine line;
    EXPECT_EQ(reader.read(line), ReadResult::line);
    // Every 100 ms: one that comes before the read waits is followed by
    // another while it does.
    itimerval every_100ms{};
    every_100ms.it_value.tv_usec = 100000;
    every_100ms.it_interval.tv_usec = 100000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_100ms, nullptr), 0);
    EXPECT_EQ(reader.read(line), ReadResult::interrupted);
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &before, nullptr);
}

}  // namespace
