// The run of nodelist-upload: the node list read line by line, each device
// checked and sent, the run stopped at the first line that fails (or, asked
// to, carried on past it).
#pragma once

#include <cstdint>

#include "upload_options.h"
#include "upload_paths.h"

/// How a run ended.
enum class RunOutcome {
    all_through,  ///< every line went through (or, with --check, was good)
    failed,       ///< the node list could not be read, or a line failed
    interrupted,  ///< a stop signal came (see stop_signal()); nothing was recorded
    bad_value,    ///< an option's value cannot be used (--failed names the node list)
};

/// Registers (or, with options.check, only checks) the devices of the node
/// list options.file with the network server of `paths`. Messages go to
/// standard error; a failing line leaves its block in the error record and,
/// with options.failed_file, its text in that file.
/// `lines_before` is where the line count starts (0: the list's first line
/// is line 1); tests set it to reach large line numbers cheaply.
RunOutcome run_upload(const UploadPaths& paths, const UploadOptions& options,
                      std::int64_t lines_before = 0);
