#include "csv_reader.h"

#include "byte_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

const char* find(const char* from, const char* to, char c) {
    const void* at =
        from < to ? std::memchr(from, c, static_cast<std::size_t>(to - from)) : nullptr;
    return at != nullptr ? static_cast<const char*>(at) : to;
}

bool blank_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

CsvReader::CsvReader(int fd, bool (*stop)())
    : fd_(fd), stop_(stop), buffer_(new char[kBufferSize]) {
    pos_ = end_ = buffer_.get();
}

CsvReader::Fill CsvReader::fill() {
    if (at_end_) {
        return Fill::end_of_file;
    }
    pos_ = end_ = buffer_.get();
    while (true) {
        const ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
        if (n > 0) {
            end_ += n;
            return Fill::data;
        }
        if (n == 0) {
            at_end_ = true;
            return Fill::end_of_file;
        }
        if (errno != EINTR) {
            error_ = errno;
            return Fill::failed;
        }
        if (stop_ != nullptr && stop_()) {
            error_ = EINTR;
            return Fill::failed;
        }
    }
}

ReadResult CsvReader::failure() const {
    return error_ == EINTR ? ReadResult::interrupted : ReadResult::error;
}

// Looks at the first bytes for a byte-order mark. A mark that arrives in
// pieces (a pipe) is put together first.
bool CsvReader::start() {
    std::string head;
    while (head.size() < 3 && !at_end_) {
        if (pos_ == end_ && fill() == Fill::failed) {
            return false;
        }
        while (pos_ != end_ && head.size() < 3) {
            head += *pos_++;
        }
        const std::string_view h(head);
        if (!std::string_view("\xEF\xBB\xBF").starts_with(h) &&
            !std::string_view("\xFF\xFE").starts_with(h.substr(0, 2)) &&
            !std::string_view("\xFE\xFF").starts_with(h.substr(0, 2))) {
            break;
        }
    }
    utf16_ = head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF");
    if (head == "\xEF\xBB\xBF") {
        head.clear();
    }
    // What was taken and is not a mark goes back in front of the buffer.
    if (!head.empty()) {
        const auto rest = static_cast<std::size_t>(end_ - pos_);
        std::memmove(buffer_.get() + head.size(), pos_, rest);
        std::memcpy(buffer_.get(), head.data(), head.size());
        pos_ = buffer_.get();
        end_ = pos_ + head.size() + rest;
    }
    return true;
}

// Adds the bytes from pos_ to `to` to the row, as far as it has room.
void CsvReader::take(CsvRow& row, const char* to) {
    const auto n = static_cast<std::size_t>(to - pos_);
    const std::size_t room = kMaxCsvRowBytes - std::min(row.text.size(), kMaxCsvRowBytes);
    if (n > room) {
        row.too_long = true;
    }
    row.text.append(pos_, std::min(n, room));
    row_bytes_ += n;
    pos_ += n;
}

bool CsvReader::is_delimiter(char c) const {
    return delimiter_ != 0 ? c == delimiter_ : (c == ',' || c == ';' || c == '\t');
}

// A quote outside quotes opens a quoted field where a field begins (at the
// start of the row or after a separator, blanks between) and, right after
// a closing quote, is the second of a doubled quote; elsewhere it is text.
// Where a field begins is seen from the bytes kept before the quote.
bool CsvReader::opens_field(const CsvRow& row, std::size_t closed_at) const {
    if (row_bytes_ == closed_at) {
        return true;
    }
    const std::string& t = row.text;
    std::size_t i = t.size();
    while (i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t')) {
        --i;
    }
    return i == 0 || is_delimiter(t[i - 1]);
}

ReadResult CsvReader::read(CsvRow& row) {
    if (!started_) {
        started_ = true;
        if (!start()) {
            return failure();
        }
    }
    constexpr std::size_t kNever = static_cast<std::size_t>(-1);
    while (true) {
        row.text.clear();
        row.ending = 0;
        row.number = number_ + 1;
        row.quoted = row.too_long = row.open_quote = false;
        row_bytes_ = 0;
        bool in_quotes = false;
        bool after_cr = false;           // inside quotes: the byte before was a carriage return
        std::size_t closed_at = kNever;  // row_bytes_ right after the last closing quote
        while (true) {
            if (pos_ == end_) {
                const Fill f = fill();
                if (f == Fill::failed) {
                    return failure();
                }
                if (f == Fill::end_of_file) {
                    if (row_bytes_ == 0) {
                        return ReadResult::end_of_file;
                    }
                    row.open_quote = in_quotes;
                    break;
                }
            }
            if (in_quotes) {
                const char* quote = find(pos_, end_, '"');
                for (const char* p = pos_; p != quote; ++p) {
                    number_ += *p == '\r' || (*p == '\n' && !after_cr) ? 1 : 0;
                    after_cr = *p == '\r';
                }
                in_quotes = quote == end_;
                take(row, quote == end_ ? quote : quote + 1);
                if (!in_quotes) {
                    closed_at = row_bytes_;
                }
                continue;
            }
            const char* lf = find(pos_, end_, '\n');
            const char* stop = byte_scan::find_either(pos_, lf, '\r', '"');
            take(row, stop);
            if (stop == end_) {
                continue;
            }
            if (*stop == '"') {
                if (opens_field(row, closed_at)) {
                    row.quoted = in_quotes = true;
                    after_cr = false;
                }
                take(row, stop + 1);
                continue;
            }
            ++number_;
            const std::size_t before = row.text.size();
            const bool cr = *stop == '\r';
            take(row, stop + 1);
            if (cr && (pos_ != end_ || fill() == Fill::data) && *pos_ == '\n') {
                take(row, pos_ + 1);
            }
            if (error_ != 0) {
                return failure();
            }
            row.ending = row.text.size() - before;
            break;
        }
        if (row.open_quote || row.too_long || !blank_only(row.line())) {
            return ReadResult::line;
        }
    }
}

void split_csv_row(CsvRow& row, char delimiter) {
    const std::string_view line = row.line();
    row.count = 0;
    const auto add = [&row](std::string_view field) {
        if (row.count == row.fields.size()) {
            row.fields.emplace_back();
        }
        row.fields[row.count++] = field;
    };
    if (!row.quoted) {
        std::size_t start = 0;
        std::size_t n = 0;
        const auto put = [&row, &n](std::string_view field) {
            if (n == row.fields.size()) {
                row.fields.emplace_back();
            }
            row.fields[n++] = field;
        };
        byte_scan::each(line, delimiter, [&](std::size_t at) {
            put(line.substr(start, at - start));
            start = at + 1;
            return true;
        });
        put(line.substr(start));
        row.count = n;
        return;
    }
    // With quotes: each field's text is put together in `storage` first, and
    // the views are taken once no string of it moves any more.
    std::size_t n = 0;
    std::size_t i = 0;
    while (true) {
        if (n == row.storage.size()) {
            row.storage.emplace_back();
        }
        std::string& f = row.storage[n++];
        f.clear();
        std::size_t start = i;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) {
            ++start;
        }
        if (start < line.size() && line[start] == '"') {
            i = start + 1;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        f += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                f += line[i++];
            }
            // After the closing quote: blanks are dropped, other text kept.
            std::size_t rest = i;
            while (rest < line.size() && line[rest] != delimiter) {
                ++rest;
            }
            const std::string_view tail = line.substr(i, rest - i);
            if (!blank_only(tail)) {
                f += tail;
            }
            i = rest;
        } else {
            while (i < line.size() && line[i] != delimiter) {
                f += line[i++];
            }
        }
        if (i >= line.size()) {
            break;
        }
        ++i;
    }
    for (std::size_t k = 0; k < n; ++k) {
        add(row.storage[k]);
    }
}

char csv_delimiter(std::string_view header) {
    bool in_quotes = false;
    for (const char c : header) {
        if (c == '"') {
            in_quotes = !in_quotes;
        } else if (!in_quotes && (c == ',' || c == ';' || c == '\t')) {
            return c;
        }
    }
    return ',';
}
