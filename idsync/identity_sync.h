// One run of station-id-sync.
#pragma once

#include "idsync_paths.h"

/// Derives the gateway EUI, prints "mac = <EUI>" on stdout, stores it in the
/// defaults file and writes it into the network server's gateway table. When
/// no usable hardware address can be had, nothing is printed on stdout and
/// nothing is written (one line on stderr says why). There is no result: the
/// program's exit status is 0 whatever happens.
void sync_gateway_identity(const IdsyncPaths& paths);
