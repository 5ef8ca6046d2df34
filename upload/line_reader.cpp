#include "line_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// memcpy of `n` bytes (at most a line's worth) in pieces of sixteen, the
// last one overlapping the one before: the compiler would otherwise copy a
// size it knows to be small with a string instruction that is slow to start.
void copy_short(char* to, const char* from, std::size_t n) {
    if (n < 16) {
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = from[i];
        }
        return;
    }
    for (std::size_t i = 0; i + 16 < n; i += 16) {
        std::memcpy(to + i, from + i, 16);
    }
    std::memcpy(to + n - 16, from + n - 16, 16);
}

}  // namespace

BufferedInput::BufferedInput(int fd, bool (*stop)())
    : fd_(fd), stop_(stop), buffer_(new char[kBufferSize]) {
    pos_ = end_ = buffer_.get();
}

LineReader::LineReader(int fd, bool (*stop)(), std::int64_t lines_before)
    : BufferedInput(fd, stop), number_(lines_before) {
    // Line offsets are file offsets where the descriptor can seek.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    consumed_ = start > 0 ? start : 0;
}

ssize_t read_unless_stopped(int fd, char* buffer, std::size_t size, bool (*stop)(), int& error,
                            std::int64_t offset) {
    while (true) {
        const ssize_t n = offset < 0 ? ::read(fd, buffer, size) : ::pread(fd, buffer, size, offset);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR || (stop != nullptr && stop())) {
            error = errno;
            return -1;
        }
    }
}

void BufferedInput::limit_to(std::int64_t begin, std::int64_t end) {
    consumed_ = begin;
    range_next_ = begin;
    range_end_ = end;
}

BufferedInput::Fill BufferedInput::fill_more() {
    std::size_t room = kBufferSize - static_cast<std::size_t>(end_ - buffer_.get());
    if (range_next_ >= 0 && range_end_ >= 0) {
        room = std::min(room, static_cast<std::size_t>(range_end_ - range_next_));
    }
    const ssize_t n =
        room > 0 ? read_unless_stopped(fd_, end_, room, stop_, error_, range_next_) : 0;
    if (n > 0 && range_next_ >= 0) {
        range_next_ += n;
    }
    if (n > 0) {
        end_ += n;
        return Fill::data;
    }
    at_end_ = n == 0;
    return n == 0 ? Fill::end_of_file : Fill::failed;
}

BufferedInput::Fill BufferedInput::fill() {
    if (at_end_) {
        return Fill::end_of_file;
    }
    consumed_ += end_ - buffer_.get();
    pos_ = end_ = buffer_.get();
    return fill_more();
}

ReadResult BufferedInput::failure() const {
    return error_ == EINTR ? ReadResult::interrupted : ReadResult::error;
}

void LineReader::limit_to(std::int64_t begin, std::int64_t end, bool at_start) {
    BufferedInput::limit_to(begin, end);
    started_ = !at_start;
}

LineReader::Fill LineReader::fill_more() {
    const Fill f = BufferedInput::fill_more();
    if (f == Fill::data) {
        next_lf_ = next_cr_ = nullptr;
    }
    return f;
}

LineReader::Fill LineReader::fill() {
    const Fill f = BufferedInput::fill();
    if (f == Fill::data) {
        next_lf_ = next_cr_ = nullptr;
    }
    return f;
}

bool LineReader::skip_byte_order_mark() {
    // The mark may arrive in pieces from a pipe: read on while what came so
    // far could still be its start (and no longer, so that a short first
    // line typed at a terminal is not held back).
    static constexpr std::string_view kMark = "\xEF\xBB\xBF";
    const auto have = [this] {
        return std::string_view(pos_, static_cast<std::size_t>(end_ - pos_));
    };
    while (have().size() < kMark.size() && kMark.starts_with(have()) && !at_end_) {
        if (fill_more() == Fill::failed) {
            return false;
        }
    }
    if (have().starts_with(kMark)) {
        pos_ += kMark.size();
    }
    return true;
}

// The first '\n' or '\r' at or after pos_, or end_. Each byte is looked at
// once for each of the two, however the lines fall in the buffer.
char* LineReader::find_line_end() {
    const auto size = static_cast<std::size_t>(end_ - pos_);
    if (next_lf_ == nullptr || next_lf_ < pos_) {
        const void* lf = std::memchr(pos_, '\n', size);
        next_lf_ = lf != nullptr ? static_cast<const char*>(lf) : end_;
    }
    if (next_cr_ == nullptr || next_cr_ < pos_) {
        const void* cr = std::memchr(pos_, '\r', size);
        next_cr_ = cr != nullptr ? static_cast<const char*>(cr) : end_;
    }
    return pos_ + ((next_lf_ < next_cr_ ? next_lf_ : next_cr_) - pos_);
}

// Adds the bytes from pos_ to `stop` (no line end among them) to the line.
void LineReader::take_text(PhysicalLine& line, const char* stop, bool& blank) {
    const auto n = static_cast<std::size_t>(stop - pos_);
    const std::size_t room = line.text.size() - line.stored;
    const std::size_t copy = n < room ? n : room;
    std::memcpy(line.text.data() + line.stored, pos_, copy);
    for (std::size_t i = 0; blank && i < n; ++i) {
        blank = is_blank(pos_[i]);
    }
    line.stored += copy;
    line.length += n;
    pos_ += n;
}

// Takes the line end at pos_: "\n", "\r\n", or "\r" alone. False on a read
// error while looking past a carriage return at the end of the buffer. What
// follows such a carriage return is read only when it has already come: a
// newline still on its way is taken by the next read (skip_lf_).
bool LineReader::take_line_end(PhysicalLine& line) {
    if (*pos_ == '\n') {
        line.ending = "\n";
        ++pos_;
        return true;
    }
    ++pos_;
    line.ending = "\r";
    if (pos_ == end_) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 0) != 1) {
            skip_lf_ = true;
            return true;
        }
        if (fill() == Fill::failed) {
            return false;
        }
    }
    if (pos_ != end_ && *pos_ == '\n') {
        line.ending = "\r\n";
        ++pos_;
    }
    return true;
}

// The common line, taken in one step when it is whole in the buffer, ended
// by a newline, and does not begin with a blank (so it is not blank). False,
// with nothing taken, for any other.
bool LineReader::take_whole_line(PhysicalLine& line) {
    if (pos_ == end_ || is_blank(*pos_)) {
        return false;
    }
    char* stop = find_line_end();
    if (stop == end_ || *stop != '\n') {
        return false;
    }
    const auto n = static_cast<std::size_t>(stop - pos_);
    line.stored = n < line.text.size() ? n : line.text.size();
    copy_short(line.text.data(), pos_, line.stored);
    line.length = n;
    line.ending = "\n";
    pos_ = stop + 1;
    return true;
}

// Reads one physical line into `line`, without numbering it.
LineReader::Scan LineReader::scan_line(PhysicalLine& line, bool& blank) {
    line.stored = 0;
    line.length = 0;
    line.offset = consumed_ + (pos_ - buffer_.get());
    line.ending = {};
    blank = true;
    if (take_whole_line(line)) {
        blank = false;
        return Scan::line;
    }
    while (true) {
        if (pos_ == end_) {
            const Fill f = fill();
            if (f != Fill::data) {
                return f == Fill::failed ? Scan::failed
                                         : (line.length > 0 ? Scan::line : Scan::nothing);
            }
        }
        char* stop = find_line_end();
        take_text(line, stop, blank);
        if (stop != end_) {
            return take_line_end(line) ? Scan::line : Scan::failed;
        }
    }
}

ReadResult LineReader::read(PhysicalLine& line) {
    if (!started_) {
        started_ = true;
        if (!skip_byte_order_mark()) {
            return failure();
        }
    }
    late_newline_of_ = 0;
    if (skip_lf_) {
        skip_lf_ = false;
        if (pos_ == end_ && fill() == Fill::failed) {
            return failure();
        }
        if (pos_ != end_ && *pos_ == '\n') {
            ++pos_;
            late_newline_of_ = number_;
        }
    }
    while (true) {
        // A run of empty lines ended by newlines is counted in one sweep.
        while (pos_ != end_ && *pos_ == '\n') {
            ++pos_;
            ++number_;
        }
        bool blank = true;
        const Scan scan = scan_line(line, blank);
        if (scan != Scan::line) {
            return scan == Scan::failed ? failure() : ReadResult::end_of_file;
        }
        line.number = ++number_;
        if (!blank) {
            return ReadResult::line;
        }
    }
}

std::int64_t count_lines(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        return -1;
    }
    std::int64_t lines = -1;
    {
        LineReader reader(fd);
        PhysicalLine line;
        ReadResult r;
        while ((r = reader.read(line)) == ReadResult::line) {
        }
        if (r == ReadResult::end_of_file) {
            lines = reader.lines_read();
        }
    }
    if (::lseek(fd, start, SEEK_SET) != start) {
        return -1;
    }
    return lines;
}
