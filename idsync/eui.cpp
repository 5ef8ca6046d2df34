/*
 * Turns a six-byte hardware address into the gateway's EUI text, taken from the first source that
 * passes its checks. derive_gateway_eui tries the boot environment, then the interface, whose
 * address must be non-zero and of a lasting kind before format_eui writes it. The text is cleared
 * at the start and filled only on success, so a refusal leaves it empty. System errors travel
 * through errno, which has to be copied into the result before another call changes it.
 */
#include "eui.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fd_io.h"
#include "handles.h"

namespace {

bool all_zero(const HardwareAddress& address) {
    return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

int read_interface_address(const std::string& interface, HardwareAddress& address) {
    ifreq request{};
    // The longest name let through is one byte short of ifr_name, so the zeroed request still ends
    // it with a NUL after the copy.
    if (interface.empty() || interface.size() >= sizeof request.ifr_name) {
        errno = ENODEV;
        return -1;
    }
    std::memcpy(request.ifr_name, interface.data(), interface.size());
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0 || ::ioctl(socket.get(), SIOCGIFHWADDR, &request) != 0) {
        return -1;
    }
    std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
    return 0;
}

// The array reference keeps sizeof text at the full 20 bytes. 02:1a:2b:3c:4d:5e becomes
// 021A2BFFFE3C4D5E.
void format_eui(const HardwareAddress& a, char (&text)[kEuiTextSize]) {
    (void)std::snprintf(text, sizeof text, "%02X%02X%02XFFFE%02X%02X%02X", a[0], a[1], a[2], a[3],
                        a[4], a[5]);
}

AddressKind interface_address_kind(const std::string& sysfs_net_dir, const std::string& interface) {
    const std::string path = sysfs_net_dir + "/" + interface + "/addr_assign_type";
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR ? AddressKind::lasting : AddressKind::unreadable;
    }
    std::string value;
    // A folder at this path opens read-only without an error; it is this read that fails and makes
    // the kind unreadable.
    if (!read_all(file.get(), value, 16)) {
        return AddressKind::unreadable;
    }
    // A number and its newline; anything else (an empty file) says nothing.
    if (value.ends_with('\n')) {
        value.pop_back();
    }
    // Digits only: "1 " is refused for its space, while "11" passes and counts as lasting, since
    // the whole text is compared with "1".
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return AddressKind::not_a_number;
    }
    // NET_ADDR_RANDOM; 0 is a permanent address, 2 one taken from another
    // device, 3 one set by an operator.
    return value == "1" ? AddressKind::random : AddressKind::lasting;
}

EuiResult derive_gateway_eui(const IdsyncPaths& paths, char (&text)[kEuiTextSize]) {
    std::memset(text, 0, sizeof text);
    EuiResult result;
    HardwareAddress address{};
    result.fw_env = fw_env_available(paths);
    if (result.fw_env.outcome == FwEnvOutcome::available) {
        result.boot_env =
            read_boot_env_address(paths.fw_printenv, paths.fw_printenv_timeout_ms, address);
        // A boot address of 0:0:0:0:0:0 still has the outcome `address`, so zeros need their own
        // test to fall through to the interface.
        if (result.boot_env.outcome == BootEnvOutcome::address && !all_zero(address)) {
            format_eui(address, text);
            result.source = EuiSource::boot_env;
            return result;
        }
    }
    address = {};
    if (read_interface_address(paths.eth_interface, address) != 0) {
        result.interface = InterfaceOutcome::unreadable;
        result.interface_error = errno;
        return result;
    }
    if (all_zero(address)) {
        result.interface = InterfaceOutcome::all_zero;
        return result;
    }
    // Comes after the zero test, so an all-zero address is reported as such whatever its kind.
    switch (interface_address_kind(paths.sysfs_net_dir, paths.eth_interface)) {
        case AddressKind::lasting:
            break;
        case AddressKind::random:
            result.interface = InterfaceOutcome::random;
            return result;
        case AddressKind::not_a_number:
            result.interface = InterfaceOutcome::kind_not_a_number;
            return result;
        case AddressKind::unreadable:
            // It may be one made up at random: such an address is no identity.
            result.interface = InterfaceOutcome::kind_unreadable;
            result.interface_error = errno;
            return result;
    }
    format_eui(address, text);
    result.interface = InterfaceOutcome::address;
    result.source = EuiSource::interface;
    return result;
}
