// One run of station-id-sync.
#pragma once

#include "idsync_paths.h"

/// What a run does with the EUI it derives.
enum class SyncMode {
    sync,     ///< print it and store it in the defaults file and the gateway table
    dry_run,  ///< print it and what a sync would change; write nothing
    check,    ///< print one line for each place that does not hold it; write nothing
};

/// What a run found.
enum class SyncOutcome {
    in_step,  ///< an EUI was derived (check: and both places hold it)
    differs,  ///< check: one place or both do not hold it, or cannot be read
    no_eui,   ///< no usable hardware address: nothing on stdout, nothing written
};

/// Derives the gateway EUI and, as `mode` says, prints "mac = <EUI>" on stdout
/// and stores it in the defaults file and the network server's gateway table,
/// or reports what a sync would change, or what differs. When no usable
/// hardware address can be had, nothing is printed on stdout and nothing is
/// written (one line on stderr says why). Each place that cannot be written
/// gets one line on stderr naming the file and the reason, and the run goes
/// on; so does it when stdout cannot be written (one line on stderr). A sync
/// writes nothing where the EUI is already stored.
SyncOutcome sync_gateway_identity(const IdsyncPaths& paths, SyncMode mode);
