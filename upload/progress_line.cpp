/*
 * Formats the counts into one line on standard error, returns to its start with "\r" for each
 * redraw, and keeps the widest length drawn so that blanks can wipe it.
 */
#include "progress_line.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "messages.h"
#include "monotonic_clock.h"

ProgressLine::ProgressLine(std::int64_t total_lines) : total_(total_lines), start_ms_(now_ms()) {}

void ProgressLine::update(std::int64_t lines_handled, std::int64_t registered) {
    const long long now = now_ms();
    // After clear() shown_ is 0, so the next update redraws without waiting out the 100 ms.
    if (now - start_ms_ < 1000 || (shown_ > 0 && now - last_ms_ < 100)) {
        return;
    }
    last_ms_ = now;
    char text[160];
    const auto handled = static_cast<long long>(lines_handled);
    const auto devices = static_cast<long long>(registered);
    const int n =
        total_ >= 0
            ? std::snprintf(text, sizeof text,
                            "%s: %lld of %lld lines handled, %lld devices registered",
                            program_name(), handled, static_cast<long long>(total_), devices)
            : std::snprintf(text, sizeof text, "%s: %lld lines handled, %lld devices registered",
                            program_name(), handled, devices);
    if (n < 0) {
        return;
    }
    // snprintf returns the untruncated length, hence the cap at 159.
    std::size_t length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
    std::string out = "\r" + std::string(text, length);
    if (length < shown_) {
        out.append(shown_ - length, ' ');
    }
    print_text(TextStream::err, out);
    // The maximum, since blanks count too: 55 characters over 60 add 5 blanks, and 60 must still
    // be wiped.
    shown_ = std::max(shown_, length);
}

void ProgressLine::clear() {
    if (shown_ > 0) {
        print_text(TextStream::err, "\r" + std::string(shown_, ' ') + "\r");
        shown_ = 0;
    }
}
