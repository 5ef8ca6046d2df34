#include "messages.h"

#include <cstdarg>
#include <cstdio>

namespace {
const char* g_program_name = "";
}

void set_program_name(const char* name) {
    g_program_name = name != nullptr ? name : "";
}

const char* program_name() {
    return g_program_name;
}

void errorf(const char* format, ...) {
    // One write per message, so that lines from several processes sharing the
    // terminal never interleave mid-line.
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "%s: ", g_program_name);
    if (prefix < 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    int body =
        std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    va_end(args);
    if (body < 0) {
        return;
    }
    size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(body);
    if (length > sizeof line - 2) {
        length = sizeof line - 2;
    }
    line[length] = '\n';
    // Where standard error itself fails, there is nobody left to tell.
    (void)std::fwrite(line, 1, length + 1, stderr);
    (void)std::fflush(stderr);
}
