// The command line of station-id-sync.
#pragma once

#include <cstdio>

#include "identity_sync.h"

/// What the command line asks for.
enum class OptionsOutcome {
    run,          ///< a run in the mode parse_idsync_options set
    help,         ///< --help: print the usage on stdout, exit 0
    version,      ///< --version: print the version on stdout, exit 0
    usage_error,  ///< an unknown option or an operand: one line on stderr said
                  ///< which; print the usage on stderr, exit 2
};

/// Parses argv with getopt_long: -n/--dry-run, --check, -h/--help and
/// --version. No operand is taken, and --dry-run and --check exclude each
/// other. Sets `mode` (sync when neither is given).
OptionsOutcome parse_idsync_options(int argc, char** argv, SyncMode& mode);

/// Prints the usage message on `stream`.
void print_idsync_usage(std::FILE* stream);
