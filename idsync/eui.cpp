#include "eui.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handles.h"
#include "messages.h"

namespace {

bool all_zero(const HardwareAddress& address) {
    return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

int read_interface_address(const std::string& interface, HardwareAddress& address) {
    ifreq request{};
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

void format_eui(const HardwareAddress& a, char (&text)[kEuiTextSize]) {
    std::snprintf(text, sizeof text, "%02X%02X%02XFFFE%02X%02X%02X", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
}

int derive_gateway_eui(const IdsyncPaths& paths, char (&text)[kEuiTextSize]) {
    std::memset(text, 0, sizeof text);
    HardwareAddress address{};
    if (fw_env_available(paths) &&
        read_boot_env_address(paths.fw_printenv, address) == BootEnvOutcome::address &&
        !all_zero(address)) {
        format_eui(address, text);
        return 0;
    }
    address = {};
    if (read_interface_address(paths.eth_interface, address) != 0) {
        errorf("no hardware address (%s: %s); the gateway identifier is left unchanged",
               paths.eth_interface.c_str(), std::strerror(errno));
        return -1;
    }
    if (all_zero(address)) {
        errorf("the hardware address of %s is all zeros; the gateway identifier is left unchanged",
               paths.eth_interface.c_str());
        return -1;
    }
    format_eui(address, text);
    return 0;
}
