/*
 * Copies the build-time settings into an IdsyncPaths, adding the kernel's interface folder, which
 * is a constant here.
 */
#include "idsync_paths.h"

#include "gateway_settings.h"

namespace {

// Where the kernel shows each interface, with its addr_assign_type.
constexpr char kSysfsNetDir[] = "/sys/class/net";

}  // namespace

// A field added to IdsyncPaths needs a line here; a number left out would stay 0, which means "no
// limit" for the size.
IdsyncPaths default_idsync_paths() {
    IdsyncPaths paths;
    paths.defaults_file = gw_settings::defaults_file;
    paths.defaults_size_limit = gw_settings::defaults_size_limit;
    paths.fw_printenv = gw_settings::fw_printenv;
    paths.fw_env_config = gw_settings::fw_env_config;
    // The setting is in seconds and the field in milliseconds: 5 becomes 5000.
    paths.fw_printenv_timeout_ms = gw_settings::fw_printenv_timeout_s * 1000;
    paths.eth_interface = gw_settings::eth_interface;
    paths.sysfs_net_dir = kSysfsNetDir;
    paths.settings_file = gw_settings::settings_file;
    paths.sd_dir = gw_settings::sd_dir;
    paths.internal_db_base = gw_settings::internal_db_base;
    paths.ns_node_name = gw_settings::ns_node_name;
    return paths;
}
