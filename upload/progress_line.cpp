#include "progress_line.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "messages.h"

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ProgressLine::ProgressLine(long total_lines) : total_(total_lines), start_ms_(now_ms()) {}

void ProgressLine::update(int lines_handled, int registered) {
    const long long now = now_ms();
    if (now - start_ms_ < 1000 || (shown_ > 0 && now - last_ms_ < 100)) {
        return;
    }
    last_ms_ = now;
    char text[160];
    int n =
        total_ >= 0
            ? std::snprintf(text, sizeof text, "%s: %d of %ld lines handled, %d devices registered",
                            program_name(), lines_handled, total_, registered)
            : std::snprintf(text, sizeof text, "%s: %d lines handled, %d devices registered",
                            program_name(), lines_handled, registered);
    if (n < 0) {
        return;
    }
    std::size_t length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
    std::string out = "\r" + std::string(text, length);
    if (length < shown_) {
        out.append(shown_ - length, ' ');
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    shown_ = std::max(shown_, length);
}

void ProgressLine::clear() {
    if (shown_ > 0) {
        std::string out = "\r" + std::string(shown_, ' ') + "\r";
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
        shown_ = 0;
    }
}
