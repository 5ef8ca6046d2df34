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

/// How the kernel got the hardware address of `interface`, from
/// "<sysfs_net_dir>/<interface>/addr_assign_type".
enum class AddressKind {
    lasting,       ///< any value but 1, or no such file (older kernels, other systems)
    random,        ///< 1: made up at random; it changes at every boot and is no identity
    unreadable,    ///< the file is there but cannot be read (errno set): the kind is unknown
    not_a_number,  ///< the file holds no number (it is empty, say): the kind is unknown
};

/// Reads how the kernel got the address of `interface`.
AddressKind interface_address_kind(const std::string& sysfs_net_dir, const std::string& interface);

/// Where the gateway's EUI came from.
enum class EuiSource {
    boot_env,   ///< the boot loader's environment
    interface,  ///< the interface's hardware address
    none,       ///< no usable address: `text` is empty
};

/// What the interface gave, when it was asked.
enum class InterfaceOutcome {
    address,            ///< a usable address
    not_asked,          ///< the boot environment gave the address
    unreadable,         ///< the kernel could not be asked for it (`interface_error`)
    all_zero,           ///< its address is all zeros
    random,             ///< the kernel made it up at random; it changes at every boot
    kind_unreadable,    ///< whether the kernel made it up cannot be read (`interface_error`)
    kind_not_a_number,  ///< whether the kernel made it up cannot be told: no number says it
};

/// The outcome of derive_gateway_eui: where the EUI came from, and what each
/// source said on the way, for the caller to tell.
struct EuiResult {
    EuiSource source = EuiSource::none;
    FwEnvResult fw_env;      ///< whether the boot environment's printer is there
    BootEnvResult boot_env;  ///< what the printer gave, when fw_env says available
    InterfaceOutcome interface = InterfaceOutcome::not_asked;
    int interface_error = 0;  ///< errno where `interface` names one
};

/// Fills `text` with the gateway's EUI: from the boot environment when its
/// printer and settings file are there and give a usable (non-zero) address,
/// otherwise from the interface. None when there is no usable address at all:
/// the interface cannot be asked, its address is all zeros, the kernel made it
/// up at random, or whether it did cannot be read. Prints nothing.
EuiResult derive_gateway_eui(const IdsyncPaths& paths, char (&text)[kEuiTextSize]);
