#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char* g_program_name = "";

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
    std::fwrite(line, 1, length + 1, stream);
    std::fflush(stream);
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
