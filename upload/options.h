// The command line of nodelist-upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// What a run is asked to do.
struct UploadOptions {
    std::string file{};          ///< the node list; "-" for standard input
    bool check = false;          ///< --check: look at every line, send nothing
    bool keep_going = false;     ///< --keep-going: go on past failing lines
    std::string failed_file{};   ///< --failed FILE: where the failing lines go; "" for nowhere
    std::int64_t from_line = 1;  ///< --from-line N: the first line handled
    long timeout_s = 0;          ///< --timeout SECONDS for an answer; 0 for the build's own
};

/// What the command line asks for.
enum class CommandLine {
    run,        ///< a run with `options`
    help,       ///< --help: the usage on standard output, exit 0
    version,    ///< --version: the version on standard output, exit 0
    no_file,    ///< no node list named: the usage on standard error, exit 255
    bad_usage,  ///< a wrong option or value: `error` and the usage on standard error, exit 2
};

/// The outcome of parse_options.
struct ParsedOptions {
    CommandLine what = CommandLine::bad_usage;
    UploadOptions options;
    std::string error;                 ///< what is wrong (bad_usage), without the program's name
    std::vector<std::string> ignored;  ///< operands after the node list (run), not read
};

/// Reads the command line with getopt_long (which may reorder `argv`; an
/// operand may stand before the options, and "--" ends them). The first
/// operand is the node list; further ones are ignored, and listed in
/// ParsedOptions::ignored for the caller to warn about.
ParsedOptions parse_options(int argc, char** argv);

/// The usage message: the synopsis and the options, several lines.
const char* usage_text();
