// The gateway's hardware address as the boot loader's environment holds it
// (variable "ethaddr"), read through the boot-loader environment printer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "idsync_paths.h"

/// Six bytes b0..b5, in the order in which the address is written.
using HardwareAddress = std::array<uint8_t, 6>;

/// True when both the environment printer and its settings file exist (the
/// printer is looked at first). Existence only: whether the printer may be run
/// is for read_boot_env_address to tell. Only "no such file" (ENOENT, ENOTDIR)
/// means absent without a word; when a file cannot be looked at for another
/// reason, one line on stderr says why and the result is false as well.
bool fw_env_available(const IdsyncPaths& paths);

/// Picks the address out of the environment printer's output as the gateway's
/// classic pipeline "| grep ethaddr | awk -F= '{print $2}'" followed by reading
/// one line of at most 63 characters did: the first line holding "ethaddr",
/// the text between its first and second '=', scanned as
/// "%X:%X:%X:%X:%X:%X" with the low 8 bits of each number kept. Pure; false
/// when there is no such line or it holds fewer than six numbers.
bool filter_ethaddr_output(std::string_view output, HardwareAddress& address);

/// What came of asking the environment printer.
enum class BootEnvOutcome {
    address,      ///< `address` holds what its output gave (possibly all zeros)
    refused,      ///< not run: unsafe to run as this user (one line on stderr says why)
    not_started,  ///< it could not be started (one line on stderr says why)
    no_address,   ///< it ran, but its output held no address
    timed_out,    ///< it did not finish in time and was stopped (one line on stderr says so)
    read_failed,  ///< its output could not be read; it was stopped (one line on stderr says why)
};

/// Runs the environment printer at `tool` and filters its output. It is run
/// only when it is a regular file, not a symbolic link, with a single hard
/// link, owned by root or by the effective user and writable by neither its
/// group nor others; the checks are made on the opened file, and that same
/// file is what is started (through /proc/self/fd), so it cannot be swapped in
/// between. No command interpreter is involved, except the one a script names
/// on its "#!" line. The printer runs in a process group of its own and must
/// have exited and closed its output within `timeout_ms`; otherwise the whole
/// group is killed (SIGKILL), the printer reaped, and timed_out returned,
/// whatever it printed. A start that was interrupted by a signal is made
/// again, and one that found the system out of processes (EAGAIN) is made
/// again a few times after a short pause. A printer that exits with 127 having
/// printed nothing counts as not started: that is how a child that could not
/// execute it ends where the spawner does not learn of the failure itself.
BootEnvOutcome read_boot_env_address(const std::string& tool, int timeout_ms,
                                     HardwareAddress& address);
