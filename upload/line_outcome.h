// What became of one line (or CSV row) of a run: the record that the driver
// hands to each output that the options chose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node_line.h"

/// The end of one line.
enum class LineResult {
    registered,   ///< the network server took the device
    refused,      ///< it answered with another status
    bad,          ///< the line failed its checks (or the HTTP client could not be set up)
    unreachable,  ///< no answer came
    interrupted,  ///< a stop signal came while its request was out
    not_tried,    ///< not sent: the run had stopped before it
    skipped,      ///< before --from-line
    checked,      ///< good, with --check
};

/// One line's outcome.
struct LineOutcomeRecord {
    std::int64_t line = 0;
    std::optional<DeviceMode> mode;  ///< none when the line has neither mode
    std::optional<std::string> key;  ///< DevAddr or DevEUI as read, when the line has one
    LineResult result = LineResult::bad;
    long status = 0;      ///< the final HTTP status; 0 for none
    std::string message;  ///< what standard error said of the line, without the
                          ///< program's name; "" for nothing
};

/// The counts of a run's closing summary.
struct OutcomeCounts {
    std::int64_t lines = 0;
    std::int64_t registered = 0;
    std::int64_t failed = 0;  ///< refused, bad, unreachable and interrupted
    std::int64_t not_tried = 0;

    void add(LineResult r) {
        ++lines;
        registered += r == LineResult::registered ? 1 : 0;
        failed += r == LineResult::refused || r == LineResult::bad ||
                          r == LineResult::unreachable || r == LineResult::interrupted
                      ? 1
                      : 0;
        not_tried += r == LineResult::not_tried ? 1 : 0;
    }
};
