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

/// Fills `text` with the gateway's EUI: from the boot environment when its
/// printer and settings file are there and give a usable (non-zero) address,
/// otherwise from the interface. Returns 0, or -1 when there is no usable
/// address at all (the interface cannot be asked, or its address is all
/// zeros): one line on stderr says so and `text` is left empty.
int derive_gateway_eui(const IdsyncPaths& paths, char (&text)[kEuiTextSize]);
