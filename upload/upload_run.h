// The run of nodelist-upload: the node list read line by line, each device
// checked and sent, the run stopped at the first line that fails.
#pragma once

#include <cstddef>
#include <string_view>

#include "submit.h"
#include "upload_paths.h"

/// The longest line, without its line ending, that is taken as a device line.
inline constexpr std::size_t kMaxLineLength = 511;

class ProgressLine;

/// What one run carries from line to line. Owned by run_upload; lent to
/// process_line.
struct UploadRun {
    const UploadPaths& paths;
    SubmitSession& session;
    int registered = 0;                ///< devices the server accepted so far
    ProgressLine* progress = nullptr;  ///< the terminal's progress line, when shown
};

/// Handles one device line (its physical text, any line ending is cut off):
/// checks it, sends it and counts it. On failure writes the error record,
/// prints one line on standard error and returns -1; 0 when registered.
int process_line(UploadRun& run, std::string_view line, int line_number);

/// Refuses a line longer than kMaxLineLength as a whole: record form A with
/// `head`, its first characters, and one line on standard error. Returns -1.
int refuse_long_line(UploadRun& run, std::string_view head, int line_number);

/// Registers every device of the node list `file` with the network server of
/// `paths`, stopping at the first line that fails. `file` null: -1 at once,
/// silently. Returns 0 when the whole file went through, -1 otherwise.
int run_upload(const UploadPaths& paths, const char* file);
