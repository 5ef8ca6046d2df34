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

/// Whether the environment printer and its settings file are there.
enum class FwEnvOutcome {
    available,   ///< both exist
    absent,      ///< one of them does not (no such file, or a file where a folder should be)
    unreadable,  ///< one of them cannot be looked at for another reason: `path` and `error` say
};

/// The outcome of fw_env_available.
struct FwEnvResult {
    FwEnvOutcome outcome = FwEnvOutcome::absent;
    int error = 0;     ///< unreadable: errno of the stat
    std::string path;  ///< unreadable: the file that cannot be looked at
};

/// Looks whether both the environment printer and its settings file exist (the
/// printer is looked at first, and the first that is not there decides).
/// Existence only: whether the printer may be run is for
/// read_boot_env_address to tell. Only "no such file" (ENOENT, ENOTDIR) means
/// absent. Prints nothing.
FwEnvResult fw_env_available(const IdsyncPaths& paths);

/// Picks the address out of the environment printer's output as the gateway's
/// classic pipeline "| grep ethaddr | awk -F= '{print $2}'" followed by reading
/// one line of at most 63 characters did: the first line holding "ethaddr",
/// the text between its first and second '=', scanned as
/// "%X:%X:%X:%X:%X:%X" with the low 8 bits of each number kept. Pure; false
/// when there is no such line or it holds fewer than six numbers.
bool filter_ethaddr_output(std::string_view output, HardwareAddress& address);

/// What came of asking the environment printer.
enum class BootEnvOutcome {
    address,        ///< `address` holds what its output gave (possibly all zeros)
    no_address,     ///< it ran, but its output held no address
    symlink,        ///< not run: it is a symbolic link
    cannot_open,    ///< not run: it cannot be opened or looked at (`error`)
    not_regular,    ///< not run: it is not a regular file
    foreign_owner,  ///< not run: owned by `owner`, neither root nor the effective user
    writable,       ///< not run: writable by its group or by others
    hard_links,     ///< not run: it has `links` hard links, more than one
    no_proc,        ///< it could not be started: /proc, through which it is, is not mounted
    not_started,    ///< it could not be started (`error`)
    not_executed,   ///< it exited with status 127 and printed nothing
    timed_out,      ///< it did not finish within the time limit and was stopped
    read_failed,    ///< its output could not be read (`error`); it was stopped
};

/// The outcome of read_boot_env_address, with what a message about it needs.
struct BootEnvResult {
    BootEnvOutcome outcome = BootEnvOutcome::no_address;
    int error = 0;             ///< errno of the failing call, where the outcome names one
    unsigned owner = 0;        ///< foreign_owner: the printer's owner
    std::uintmax_t links = 0;  ///< hard_links: how many it has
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
/// printed nothing counts as not executed: that is how a child that could not
/// execute it ends where the spawner does not learn of the failure itself.
/// The printer is looked at (O_PATH) without being opened, so a device node
/// or a FIFO there is refused untouched. While the printer runs, SIGTERM,
/// SIGINT, SIGHUP and SIGQUIT (unless ignored) first kill its group and reap
/// it, then end the program as they would have. Prints nothing.
BootEnvResult read_boot_env_address(const std::string& tool, int timeout_ms,
                                    HardwareAddress& address);
