// The gateway's 64-bit identifier (EUI), derived from its hardware address.
#pragma once

#include <cstddef>
#include <string>

#include "boot_env.h"
#include "idsync_paths.h"

/// Size of an EUI text buffer: 16 hex digits, NUL, room to spare.
inline constexpr size_t kEuiTextSize = 20;

/// Asks the kernel (SIOCGIFHWADDR on an IPv4 datagram socket) for the
/// hardware address of `interface` and keeps its first six bytes. Returns 0,
/// or -1 with errno set.
int read_interface_address(const std::string& interface, HardwareAddress& address);

/// Writes the EUI of `address` as 16 upper-case hex digits: b0 b1 b2, "FFFE",
/// b3 b4 b5 (no bit of the address is changed).
void format_eui(const HardwareAddress& address, char (&text)[kEuiTextSize]);

/// True when the kernel made up the address of `interface` at random
/// ("<sysfs_net_dir>/<interface>/addr_assign_type" reads 1): such an address
/// changes at every boot and is no identity. False for any other value and
/// when the file is missing or unreadable (older kernels, other systems).
bool interface_address_is_random(const std::string& sysfs_net_dir, const std::string& interface);

/// Where the gateway's EUI came from.
enum class EuiSource {
    boot_env,   ///< the boot loader's environment
    interface,  ///< the interface's hardware address
    none,       ///< no usable address: one line on stderr said why, `text` is empty
};

/// Fills `text` with the gateway's EUI: from the boot environment when its
/// printer and settings file are there and give a usable (non-zero) address,
/// otherwise from the interface. None when there is no usable address at all:
/// the interface cannot be asked, its address is all zeros, or the kernel made
/// it up at random.
EuiSource derive_gateway_eui(const IdsyncPaths& paths, char (&text)[kEuiTextSize]);
