#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fd_io.h"

namespace {

const char* g_program_name = "";

// Writes `text` on the stream's descriptor after whatever the stream holds,
// continuing short writes and writes interrupted by a signal (a stream write
// interrupted before its first byte would lose the message).
void write_through(std::FILE* stream, std::string_view text) {
    std::fflush(stream);
    write_all(fileno(stream), text);
}

// Formats `prefix` and the message into one line and writes it with its
// newline in one write, so that lines from several processes sharing the
// terminal never interleave mid-line. An over-long message is cut.
void write_line(std::FILE* stream, const char* prefix, const char* format, va_list args) {
    char line[1024];
    const int head = std::snprintf(line, sizeof line, "%s", prefix);
    if (head < 0) {
        return;
    }
    const auto used =
        static_cast<size_t>(head) < sizeof line ? static_cast<size_t>(head) : sizeof line - 1;
    const int body = std::vsnprintf(line + used, sizeof line - used, format, args);
    if (body < 0) {
        return;
    }
    size_t length = used + static_cast<size_t>(body);
    if (length > sizeof line - 2) {
        length = sizeof line - 2;
    }
    line[length] = '\n';
    write_through(stream, {line, length + 1});
}

void print_line(std::FILE* stream, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void print_line(std::FILE* stream, const char* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(stream, prefix, format, args);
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
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "%s: ", g_program_name);
    va_list args;
    va_start(args, format);
    write_line(stderr, prefix, format, args);
    va_end(args);
}

void warnf(const char* format, ...) {
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "%s: warning: ", g_program_name);
    va_list args;
    va_start(args, format);
    write_line(stderr, prefix, format, args);
    va_end(args);
}

void outputf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(stdout, "", format, args);
    va_end(args);
}

void perrorf(const char* prefix, int error_number) {
    char head[256];
    std::snprintf(head, sizeof head, "%s: ", prefix);
    print_line(stderr, head, "%s", std::strerror(error_number));
}

void print_text(TextStream stream, std::string_view text) {
    write_through(stream == TextStream::out ? stdout : stderr, text);
}
