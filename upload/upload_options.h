// The command line of nodelist-upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"

/// What a run is asked to do.
struct UploadOptions {
    std::string file{};           ///< the node list; "-" for standard input
    bool check = false;           ///< --check: look at every line, send nothing
    bool keep_going = false;      ///< --keep-going: go on past failing lines
    std::string failed_file{};    ///< --failed FILE: where the failing lines go; "" for nowhere
    std::int64_t from_line = 1;   ///< --from-line N: the first line handled
    long timeout_s = 0;           ///< --timeout SECONDS for an answer; 0 for the build's own
    bool csv = false;             ///< --csv: FILE is CSV with a header row
    char delimiter = 0;           ///< --delimiter C: the CSV separator; 0: found in the header
    std::string report_file{};    ///< --report FILE: JSON Lines of every line; "-": standard output
    std::string server{};         ///< --server URL: the API's base, as checked; "" for the build's
    std::string settings_file{};  ///< --settings FILE: "" for the build's
    bool verbose = false;         ///< --verbose: one line per request on standard error
    std::vector<std::string> ignored{};  ///< operands after the node list: not read
    /// Not an option: --check over a regular file is shared among threads in
    /// parts of about this many bytes (0: read by one thread only).
    std::int64_t check_region_bytes = std::int64_t{1} << 20;
};

/// The outcome of parse_options. A missing node list is a missing operand
/// (exit 255), any other wrong word a usage error (exit 2).
using ParsedOptions = ParsedCommandLine<UploadOptions>;

/// Reads the command line with getopt_long (which may reorder `argv`; an
/// operand may stand before the options, and "--" ends them). The first
/// operand is the node list; further ones are ignored, and listed in
/// UploadOptions::ignored for the caller to warn about. The first of --help,
/// --version and a wrong word decides, in the order they stand.
ParsedOptions parse_options(int argc, char** argv);

/// The help: the synopsis and the options, several lines.
const char* usage_text();
