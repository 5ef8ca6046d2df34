#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fd_io.h"

namespace {

const char* g_program_name = "";

// Writes `text` on the stream's descriptor after whatever the stream holds,
// continuing short writes and writes interrupted by a signal (a stream write
// interrupted before its first byte would lose the message). A message that
// cannot be written has nowhere else to go but to a caller that looks at the
// result: true when it was written, false with errno set.
bool write_through(std::FILE* stream, std::string_view text) {
    (void)std::fflush(stream);
    return write_all(fileno(stream), text);
}

// Formats `name`, `tag` and the message into one line and writes it with its
// newline in one write, so that lines from several processes sharing the
// terminal never interleave mid-line. An over-long message is cut.
// True when the line was written (or there was nothing to write).
bool write_line(std::FILE* stream, const char* name, const char* tag, const char* format,
                va_list args) {
    char line[1024];
    const int head = std::snprintf(line, sizeof line, "%s%s", name, tag);
    if (head < 0) {
        return true;
    }
    const auto used =
        static_cast<size_t>(head) < sizeof line ? static_cast<size_t>(head) : sizeof line - 1;
    const int body = std::vsnprintf(line + used, sizeof line - used, format, args);
    if (body < 0) {
        return true;
    }
    size_t length = used + static_cast<size_t>(body);
    if (length > sizeof line - 2) {
        length = sizeof line - 2;
    }
    line[length] = '\n';
    return write_through(stream, {line, length + 1});
}

void print_line(std::FILE* stream, const char* name, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void print_line(std::FILE* stream, const char* name, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)write_line(stream, name, tag, format, args);
    va_end(args);
}

}  // namespace

void set_program_name(const char* name) {
    g_program_name = name != nullptr ? name : "";
}

const char* program_name() {
    return g_program_name;
}

void errorf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)write_line(stderr, g_program_name, ": ", format, args);
    va_end(args);
}

void warnf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)write_line(stderr, g_program_name, ": warning: ", format, args);
    va_end(args);
}

bool outputf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool written = write_line(stdout, "", "", format, args);
    va_end(args);
    return written;
}

void perrorf(const char* prefix, int error_number) {
    print_line(stderr, prefix, ": ", "%s", std::strerror(error_number));
}

bool print_text(TextStream stream, std::string_view text) {
    return write_through(stream == TextStream::out ? stdout : stderr, text);
}
