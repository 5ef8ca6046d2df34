// Where nodelist-upload finds the gateway's settings, leaves its error record
// and reaches the network server's HTTP API.
#pragma once

#include <string>

#include "gateway_settings.h"

/// The fixed paths and the API endpoint of one run. main() fills it from the
/// build-time settings; tests point it at their own folder and port.
struct UploadPaths {
    std::string settings_file;  ///< KEY=VALUE settings read through get_user_module_env
    std::string error_record;   ///< report left after a failing line
    std::string api_host;       ///< address of the network server's HTTP API
    int api_port = 0;           ///< TCP port of that API
};

/// The paths and endpoint this build was configured with.
inline UploadPaths default_upload_paths() {
    return UploadPaths{gw_settings::settings_file, gw_settings::error_record, gw_settings::api_host,
                       gw_settings::api_port};
}
