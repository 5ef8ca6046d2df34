// The fixture of the whole-program tests of nodelist-upload: each test runs
// the installed program in private mount and network namespaces, where the
// gateway's settings file, error record and API port are its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "gateway_settings.h"
#include "namespace.h"
#include "netserver.h"
#include "process.h"
#include "scratch_dir.h"

namespace upload_test {

inline const std::string kNwkSKey = "000102030405060708090A0B0C0D0E0F";
inline const std::string kAppSKey = "0F0E0D0C0B0A09080706050403020100";
/// Where the tests put their node lists: not in /tmp, which some tests fill.
inline constexpr char kList[] = "/opt/nodes.csv";

/// The DevAddr of device `n`, 8 hex digits.
inline std::string devaddr(int n) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", n);
    return text;
}

/// A valid ABP line for device `n`.
inline std::string abp(int n, const std::string& profile = "class-a") {
    return "ABP," + devaddr(n) + "," + profile + ",port=2," + kNwkSKey + "," + kAppSKey;
}

/// The installed program, as seen inside the sandbox.
inline std::string program() {
    return gateway_stage_dir() + "/bin/nodelist-upload";
}

class UploadSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::string_view(gw_settings::settings_file).starts_with("/opt/") ||
            !std::string_view(gw_settings::error_record).starts_with("/tmp/")) {
            GTEST_SKIP() << "this build's fixed paths lie under GATEWAY_ROOT, outside the sandbox";
        }
        ENTER_PRIVATE_NAMESPACES_OR_SKIP();
        ASSERT_EQ(make_gateway_sandbox(), "");
        ASSERT_TRUE(write_file(gw_settings::settings_file,
                               "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=secret\n", 0600));
    }

    /// Starts the stand-in on the gateway's API port.
    void start_server(NetServerOptions options = {}) {
        options.port = gw_settings::api_port;
        ASSERT_EQ(server_.start(options), "");
        server_running_ = true;
    }

    /// Writes `content` as the node list and runs the program on it.
    ProcessResult upload(const std::string& content) {
        EXPECT_TRUE(write_file(kList, content));
        return run_process({program(), kList});
    }

    /// What the stand-in answers to GET `path`, parsed.
    nlohmann::json get_json(const std::string& path) {
        bool ok = false;
        auto json = nlohmann::json::parse(server_.get(path, &ok), nullptr, false);
        EXPECT_TRUE(ok) << path;
        return json;
    }

    NetServer server_;
    bool server_running_ = false;
};

}  // namespace upload_test
