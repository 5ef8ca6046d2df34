// The command line of station-id-sync.
#pragma once

#include <string>

#include "identity_sync.h"

/// What a run is asked to do.
struct IdsyncOptions {
    SyncMode mode = SyncMode::sync;  ///< -n/--dry-run, --check, or neither
};

/// What the command line asks for.
enum class IdsyncCommand {
    run,          ///< a run with `options`
    help,         ///< -h, --help: the usage on standard output, exit 0
    version,      ///< -V, --version: the version on standard output, exit 0
    usage_error,  ///< an unknown option, an operand, or --dry-run with --check: `error`
                  ///< and a pointer to --help on standard error, exit 2
};

/// The outcome of parse_idsync_options.
struct ParsedIdsyncOptions {
    IdsyncCommand action = IdsyncCommand::usage_error;
    IdsyncOptions options;
    std::string error;  ///< what is wrong (usage_error), without the program's name
};

/// Reads the command line with getopt_long: -n/--dry-run, --check,
/// -h/--help and -V/--version. No operand is taken ("--" ends the options),
/// and --dry-run and --check exclude each other. Prints nothing.
ParsedIdsyncOptions parse_idsync_options(int argc, char** argv);

/// The usage message: the synopsis and the options, several lines.
const char* idsync_usage_text();
