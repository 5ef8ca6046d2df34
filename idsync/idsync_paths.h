// Where station-id-sync finds what it reads and writes. The program fills it
// from the build-time settings; tests point it at folders of their own.
#pragma once

#include <cstddef>
#include <string>

struct IdsyncPaths {
    std::string defaults_file;            ///< KEY=VALUE defaults file holding LORA_LRWGW_ID
    std::size_t defaults_size_limit = 0;  ///< bytes at most of the defaults file (0: no limit);
                                          ///< the build's limit by default
    std::string fw_printenv;              ///< boot-loader environment printer
    std::string fw_env_config;            ///< its settings file (only its existence matters here)
    int fw_printenv_timeout_ms = 0;       ///< how long the printer may run before it is stopped
                                          ///< (0: not at all); the build's limit by default
    std::string eth_interface;            ///< interface whose hardware address gives the EUI
    std::string sysfs_net_dir;            ///< the kernel's interface folder ("/sys/class/net")
    std::string settings_file;            ///< settings file holding LORA_NS_DB_TO_SD
    std::string sd_dir;                   ///< storage card's directory, ending in '/'
    std::string
        internal_db_base;      ///< network server's database base in internal storage, '/'-ended
    std::string ns_node_name;  ///< network server's node name (name@host)
};

/// The gateway's own paths, from gateway_settings.h.
IdsyncPaths default_idsync_paths();
