// The node list read as physical lines, in bounded memory whatever a line's
// length. A line ends at a newline, a carriage return and a newline, or a
// carriage return alone (the line end of some spreadsheet exports). A line
// is handed on as soon as its end has arrived: a carriage return last in
// what a pipe has given so far ends its line at once, and a newline that
// then arrives first is taken as the rest of that line end.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

/// The longest line, without its line ending, that is taken as a device line.
inline constexpr std::size_t kMaxLineLength = 511;

/// One physical line that holds more than blanks and tabs: its first bytes
/// (enough to tell whether it is too long), its length, its line end and
/// where it lies in the file.
struct PhysicalLine {
    std::array<char, kMaxLineLength + 1> text{};
    std::size_t stored = 0;   ///< bytes of `text` in use: min(length, text.size())
    std::size_t length = 0;   ///< the whole line's length, without its line end
    std::int64_t number = 0;  ///< 1 for the file's first line; blank lines are counted
    std::int64_t offset = 0;  ///< where the line begins in the file (see LineReader)
    std::string_view ending;  ///< "\n", "\r\n", "\r", or "" at the end of the file

    /// The stored bytes.
    [[nodiscard]] std::string_view view() const { return {text.data(), stored}; }
    /// True when the whole line is in `text`.
    [[nodiscard]] bool whole() const { return stored == length; }
};

/// What one LineReader::read gave.
enum class ReadResult {
    line,         ///< the next line that holds more than blanks and tabs
    end_of_file,  ///< no such line was left
    error,        ///< a read error (see LineReader::error)
    interrupted,  ///< a read was interrupted and `stop` said to give up
};

/// A descriptor it does not own, read through a buffer of its own: what the
/// readers of node lists and of CSV rows share. The bytes from pos_ to end_
/// have been read and not yet taken.
class BufferedInput {
protected:
    enum class Fill { data, end_of_file, failed };
    /// `stop` as for LineReader.
    BufferedInput(int fd, bool (*stop)());
    /// Reads into the buffer after what is in it (at most up to its end).
    Fill fill_more();
    /// Reads into the whole buffer, whose bytes are all taken; end_of_file
    /// without reading once a read has found the end.
    Fill fill();
    /// What a failed fill gives a caller of read.
    [[nodiscard]] ReadResult failure() const;
    /// Reads only the bytes from file offset `begin` up to `end` (-1: to the
    /// end of the file), with pread(2): the descriptor's own offset is left
    /// alone. Called before the first read.
    void limit_to(std::int64_t begin, std::int64_t end);

    int fd_;
    bool (*stop_)();
    std::unique_ptr<char[]> buffer_;
    char* pos_ = nullptr;
    char* end_ = nullptr;
    std::int64_t consumed_ = 0;  ///< bytes before the buffer's start
    bool at_end_ = false;
    int error_ = 0;
    std::int64_t range_next_ = -1;  // limit_to: the next offset to read; -1: read(2) as it comes
    std::int64_t range_end_ = -1;

public:
    /// The bytes read and not yet taken: the descriptor's offset is this far
    /// past the next byte to be taken (unless limit_to).
    [[nodiscard]] std::int64_t buffered() const { return end_ - pos_; }
    /// The descriptor read.
    [[nodiscard]] int descriptor() const { return fd_; }
};

/// Reads the lines of a descriptor it does not own, from its current offset,
/// through a buffer of its own; a UTF-8 byte-order mark at the start is
/// skipped. Lines of only blanks and tabs are counted but not returned. Line
/// offsets are file offsets when the descriptor can seek, otherwise counted
/// from where reading began.
class LineReader : BufferedInput {
public:
    /// `stop`, when given, is asked after a read interrupted by a signal:
    /// true gives up with ReadResult::interrupted, false reads again.
    /// `lines_before` is the number the counting starts from (0: the first
    /// line is line 1); tests set it to reach large numbers cheaply.
    explicit LineReader(int fd, bool (*stop)() = nullptr, std::int64_t lines_before = 0);

    /// Reads the next line into `line`.
    ReadResult read(PhysicalLine& line);

    /// Reads only the lines from file offset `begin` (where a line starts)
    /// up to `end` (where one ends; -1: the end of the file). A byte-order
    /// mark at `begin` is skipped only when `at_start`. Called before the
    /// first read.
    void limit_to(std::int64_t begin, std::int64_t end, bool at_start);
    using BufferedInput::buffered;
    using BufferedInput::descriptor;

    /// Lines ended so far, blank ones included.
    [[nodiscard]] std::int64_t lines_read() const { return number_; }

    /// The system's reason for the read error.
    [[nodiscard]] int error() const { return error_; }

    /// The number of the line before when this read began with the newline
    /// that a carriage return, handed on at once at the end of what a pipe
    /// had given, turned out to be followed by: that line's end was "\r\n"
    /// after all. 0 otherwise.
    [[nodiscard]] std::int64_t late_newline_of() const { return late_newline_of_; }

private:
    enum class Scan { line, nothing, failed };
    // BufferedInput's, forgetting where the next line ends were found.
    Fill fill();
    Fill fill_more();
    bool skip_byte_order_mark();
    char* find_line_end();
    void take_text(PhysicalLine& line, const char* stop, bool& blank);
    bool take_line_end(PhysicalLine& line);
    bool take_whole_line(PhysicalLine& line);
    Scan scan_line(PhysicalLine& line, bool& blank);

    const char* next_lf_ = nullptr;  // the first '\n' at or after pos_, or end_; null: not sought
    const char* next_cr_ = nullptr;  // the first '\r' at or after pos_, or end_; null: not sought
    std::int64_t number_ = 0;
    bool started_ = false;
    bool skip_lf_ = false;  // the last line ended in a CR that may be half of a CRLF
    std::int64_t late_newline_of_ = 0;
};

/// One read(2) of at most `size` bytes into `buffer` (pread(2) at `offset`
/// when it is given), made again when a signal interrupts it unless `stop`
/// (when given) says to give up. The bytes read, 0 at end of file, or -1
/// with `error` set (EINTR: given up).
ssize_t read_unless_stopped(int fd, char* buffer, std::size_t size, bool (*stop)(), int& error,
                            std::int64_t offset = -1);

/// Number of lines, counted as LineReader counts them, of `fd` from its
/// current offset when it is a regular file; the offset is put back
/// afterwards. -1 when it cannot be counted without consuming it.
std::int64_t count_lines(int fd);
