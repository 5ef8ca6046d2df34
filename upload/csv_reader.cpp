#include "csv_reader.h"

#include "byte_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char* find(const char* from, const char* to, char c) {
    const void* at =
        from < to ? std::memchr(from, c, static_cast<std::size_t>(to - from)) : nullptr;
    return at != nullptr ? static_cast<const char*>(at) : to;
}

bool blank_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

CsvReader::CsvReader(int fd, bool (*stop)(), std::int64_t lines_before)
    : BufferedInput(fd, stop), number_(lines_before) {}

void CsvReader::limit_to(std::int64_t begin, std::int64_t end) {
    BufferedInput::limit_to(begin, end);
    started_ = true;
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

// Takes the bytes of a quoted field up to and with its closing quote, or to
// the end of the buffer, counting the line breaks among them.
void CsvReader::take_quoted(CsvRow& row, RowScan& scan) {
    const char* quote = find(pos_, end_, '"');
    for (const char* p = pos_; p != quote; ++p) {
        number_ += *p == '\r' || (*p == '\n' && !scan.after_cr) ? 1 : 0;
        scan.after_cr = *p == '\r';
    }
    scan.in_quotes = quote == end_;
    take(row, quote == end_ ? quote : quote + 1);
    if (!scan.in_quotes) {
        scan.closed_at = row_bytes_;
    }
}

// Takes the line end at pos_: "\n", "\r\n" or "\r" alone. False on a read
// error while looking past a carriage return at the end of the buffer.
bool CsvReader::take_line_end(CsvRow& row) {
    ++number_;
    const std::size_t before = row.text.size();
    const bool cr = *pos_ == '\r';
    take(row, pos_ + 1);
    if (cr && (pos_ != end_ || fill() == Fill::data) && *pos_ == '\n') {
        take(row, pos_ + 1);
    }
    row.ending = row.text.size() - before;
    return error_ == 0;
}

// Takes the row's text up to `stop` and the line end there. A newline, the
// common line end, is taken with the text in one step.
bool CsvReader::end_row(CsvRow& row, const char* stop) {
    if (*stop == '\n') {
        ++number_;
        take(row, stop + 1);
        row.ending = row.too_long ? 0 : 1;  // kept when the row had room for it
        return true;
    }
    take(row, stop);
    return take_line_end(row);
}

// Reads one row, blank or not, into `row`.
CsvReader::Scan CsvReader::scan_row(CsvRow& row) {
    row.text.clear();
    row.ending = 0;
    row.number = number_ + 1;
    row.quoted = row.too_long = row.open_quote = false;
    row_bytes_ = 0;
    RowScan scan;
    while (true) {
        if (pos_ == end_) {
            const Fill f = fill();
            if (f == Fill::failed) {
                return Scan::failed;
            }
            if (f == Fill::end_of_file) {
                row.open_quote = scan.in_quotes;
                return row_bytes_ == 0 ? Scan::nothing : Scan::row;
            }
        }
        if (scan.in_quotes) {
            take_quoted(row, scan);
            continue;
        }
        const char* stop = byte_scan::find_any(pos_, end_, '\n', '\r', '"');
        if (stop == end_) {
            take(row, stop);
            continue;
        }
        if (*stop != '"') {
            return end_row(row, stop) ? Scan::row : Scan::failed;
        }
        take(row, stop);
        if (opens_field(row, scan.closed_at)) {
            row.quoted = scan.in_quotes = true;
            scan.after_cr = false;
        }
        take(row, stop + 1);
    }
}

ReadResult CsvReader::read(CsvRow& row) {
    if (!started_) {
        started_ = true;
        if (!start()) {
            return failure();
        }
    }
    while (true) {
        switch (scan_row(row)) {
            case Scan::failed:
                return failure();
            case Scan::nothing:
                return ReadResult::end_of_file;
            case Scan::row:
                break;
        }
        if (row.open_quote || row.too_long || !blank_only(row.line())) {
            return ReadResult::line;
        }
    }
}

namespace {

// Appends the quoted field that begins at line[i] (its opening quote) to
// `f`, its doubled quotes made one; then what follows the closing quote up
// to the separator, unless it is blanks only. Returns where the field ends.
std::size_t take_quoted_field(std::string_view line, std::size_t i, char delimiter,
                              std::string& f) {
    ++i;
    while (i < line.size()) {
        if (line[i] != '"') {
            f += line[i++];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            f += '"';
            i += 2;
        } else {
            ++i;
            break;
        }
    }
    const std::size_t rest = std::min(line.find(delimiter, i), line.size());
    const std::string_view tail = line.substr(i, rest - i);
    if (!blank_only(tail)) {
        f += tail;
    }
    return rest;
}

// The fields of a row without quotes: views into it. A row longer than the
// span of one set of classes is split span after span, and its classes
// then describe nothing.
void split_plain(CsvRow& row, char delimiter) {
    const std::string_view line = row.line();
    std::size_t start = 0;
    std::size_t n = 0;
    const auto put = [&row, &n, &line, &start](std::size_t end) {
        if (n == row.fields.size()) {
            row.fields.resize(2 * n + 8);
        }
        row.fields[n++] = std::string_view(line.data() + start, end - start);
        start = end + 1;
    };
    std::size_t span = 0;
    do {
        byte_scan::classify(line.substr(span), delimiter, row.classes);
        byte_scan::each_in(row.classes.separator, row.classes.size, [&](std::size_t at) {
            put(span + at);
            return true;
        });
        span += row.classes.size;
    } while (span < line.size());
    put(line.size());
    row.count = n;
    if (line.size() > byte_scan::kClassSpan) {
        row.classes.size = 0;  // the sets of a later span: they describe nothing from the start
    }
}

}  // namespace

void split_csv_row(CsvRow& row, char delimiter) {
    if (!row.quoted) {
        split_plain(row, delimiter);
        return;
    }
    row.classes.size = 0;
    // With quotes: each field's text is put together in `storage` first, and
    // the views are taken once no string of it moves any more.
    const std::string_view line = row.line();
    std::size_t n = 0;
    for (std::size_t i = 0;; ++i) {
        if (n == row.storage.size()) {
            row.storage.emplace_back();
        }
        std::string& f = row.storage[n++];
        f.clear();
        const std::size_t start = std::min(line.find_first_not_of(" \t", i), line.size());
        if (start < line.size() && line[start] == '"') {
            i = take_quoted_field(line, start, delimiter, f);
        } else {
            const std::size_t end = std::min(line.find(delimiter, i), line.size());
            f.assign(line.substr(i, end - i));
            i = end;
        }
        if (i >= line.size()) {
            break;
        }
    }
    row.fields.resize(std::max(row.fields.size(), n));
    for (std::size_t k = 0; k < n; ++k) {
        row.fields[k] = row.storage[k];
    }
    row.count = n;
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
