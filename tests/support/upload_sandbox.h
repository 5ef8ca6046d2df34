// The fixture of the whole-program tests of nodelist-upload: each test runs
// the installed program in private mount and network namespaces, where the
// gateway's settings file, error record and API port are its own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_settings.h"
#include "namespace.h"
#include "netserver.h"
#include "node_lines.h"
#include "process.h"
#include "scratch_dir.h"

namespace upload_test {

using node_lines::abp;
using node_lines::abp_lines;
using node_lines::count_in;
using node_lines::devaddr;
using node_lines::form_a;
using node_lines::form_b;
using node_lines::form_c;
using node_lines::kAppKey;
using node_lines::kAppSKey;
using node_lines::kNwkSKey;
using node_lines::lines_in;
using node_lines::otaa;

/// Where the tests put their node lists: not in /tmp, which some tests fill.
inline constexpr char kList[] = "/opt/nodes.csv";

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

    /// Writes `content` as the node list and runs the program on it, with
    /// `options` before the list's path.
    static ProcessResult upload(const std::string& content,
                                const std::vector<std::string>& options = {}) {
        EXPECT_TRUE(write_file(kList, content));
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.emplace_back(kList);
        return run_process(argv);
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
