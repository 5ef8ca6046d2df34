// The self-updating line that shows a long run's progress on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>

/// Shown on standard error only after the run has lasted a second, redrawn at
/// most ten times a second, and wiped by clear() before any message and by
/// the destructor at the end.
class ProgressLine {
public:
    /// `total_lines`: the file's line count, -1 when it is not known.
    explicit ProgressLine(std::int64_t total_lines);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    /// Redraws the line with these counts when it is time to.
    void update(std::int64_t lines_handled, std::int64_t registered);

    /// Wipes the line, leaving the cursor at the start of it.
    void clear();

private:
    std::int64_t total_;  // -1 when the file could not be counted in advance
    long long start_ms_;
    long long last_ms_ = 0;
    std::size_t shown_ = 0;  // length of what is on the terminal now
};
