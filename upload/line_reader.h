// The node list read as physical lines, in bounded memory whatever a line's
// length, and counted in advance for the progress line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

/// The longest line, without its line ending, that is taken as a device line.
inline constexpr std::size_t kMaxLineLength = 511;

/// One physical line as read: its first bytes (enough to tell whether it is
/// too long, a carriage return before the newline included), its length and
/// whether it holds nothing but blanks, tabs and carriage returns.
struct PhysicalLine {
    std::array<char, kMaxLineLength + 1> text{};
    std::size_t stored = 0;  ///< bytes of `text` in use
    std::size_t length = 0;  ///< without the newline and a carriage return before it
    bool blank_only = true;

    /// The stored bytes.
    std::string_view view() const { return {text.data(), stored}; }
};

/// What one LineReader::read gave.
enum class ReadResult { line, end_of_file, error };

/// Reads whole physical lines of any length from a stream it does not own; a
/// byte-order mark at the start of the file is skipped.
class LineReader {
public:
    explicit LineReader(std::FILE* file) : file_(file) {}

    /// Reads the next line into `line`: `line` when there was one, end_of_file
    /// when nothing was left, error on a read error (see error()).
    ReadResult read(PhysicalLine& line);

    /// The system's reason for the read error.
    int error() const { return error_; }

private:
    int next();
    int read_byte();
    void skip_byte_order_mark();

    std::FILE* file_;
    std::array<int, 3> pending_{};
    std::size_t pending_len_ = 0;
    std::size_t pending_pos_ = 0;
    bool started_ = false;
    int error_ = 0;
};

/// Number of physical lines of `file` when it is a regular file; the file is
/// rewound afterwards. -1 when it cannot be counted without consuming it.
long count_lines(std::FILE* file);
