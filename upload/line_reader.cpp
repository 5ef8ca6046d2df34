#include "line_reader.h"

#include <sys/stat.h>

#include <cerrno>

ReadResult LineReader::read(PhysicalLine& line) {
    if (!started_) {
        started_ = true;
        skip_byte_order_mark();
    }
    line.stored = 0;
    line.length = 0;
    line.blank_only = true;
    bool any = false;
    bool last_was_cr = false;
    int c;
    while ((c = next()) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (line.stored < line.text.size()) {
            line.text[line.stored++] = static_cast<char>(c);
        }
        ++line.length;
        last_was_cr = c == '\r';
        line.blank_only = line.blank_only && (c == ' ' || c == '\t' || c == '\r');
    }
    if (error_ != 0) {
        return ReadResult::error;
    }
    if (!any) {
        return ReadResult::end_of_file;
    }
    if (last_was_cr) {
        --line.length;
    }
    return ReadResult::line;
}

int LineReader::next() {
    if (pending_pos_ < pending_len_) {
        return pending_[pending_pos_++];
    }
    return read_byte();
}

int LineReader::read_byte() {
    const int c = getc_unlocked(file_);
    if (c == EOF && std::ferror(file_) != 0 && error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    return c;
}

void LineReader::skip_byte_order_mark() {
    static constexpr std::array<int, 3> kMark = {0xEF, 0xBB, 0xBF};
    while (pending_len_ < kMark.size()) {
        const int c = read_byte();
        if (c == EOF) {
            break;
        }
        pending_[pending_len_++] = c;
        if (c != kMark[pending_len_ - 1]) {
            return;
        }
    }
    if (pending_len_ == kMark.size()) {
        pending_len_ = 0;
    }
}

long count_lines(std::FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    long lines = 0;
    char last = '\n';
    std::array<char, 65536> chunk;
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            lines += chunk[i] == '\n' ? 1 : 0;
        }
        last = chunk[n - 1];
    }
    const bool failed = std::ferror(file) != 0;
    std::clearerr(file);
    if (std::fseek(file, 0, SEEK_SET) != 0 || failed) {
        return -1;
    }
    return last == '\n' ? lines : lines + 1;
}
