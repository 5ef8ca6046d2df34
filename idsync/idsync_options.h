// The command line of station-id-sync.
#pragma once

#include "command_line.h"
#include "identity_sync.h"

/// What a run is asked to do.
struct IdsyncOptions {
    SyncMode mode = SyncMode::sync;  ///< -n/--dry-run, --check, or neither
};

/// The outcome of parse_idsync_options: a run with `options`, the help, the
/// version, or a usage error (an unknown option, an operand, or --dry-run with
/// --check) saying what is wrong.
using ParsedIdsyncOptions = ParsedCommandLine<IdsyncOptions>;

/// Reads the command line with getopt_long: -n/--dry-run, --check,
/// -h/--help and -V/--version. No operand is taken ("--" ends the options),
/// and --dry-run and --check exclude each other. Prints nothing.
ParsedIdsyncOptions parse_idsync_options(int argc, char** argv);

/// The usage message: the synopsis and the options, several lines.
const char* idsync_usage_text();
