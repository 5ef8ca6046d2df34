// The installed nodelist-upload against network servers that misbehave in ways
// the stand-in cannot: one that stores a device and then hangs up, one that
// closes its kept-alive connection between devices, one that is restarted in
// the middle of the run and no longer knows its nonces, one that never accepts
// the connection. Each case runs in
// private mount and network namespaces, with the server on the gateway's API
// port. Every case checks the exit status, the error record, standard error,
// what the server stored, that each device reached it in one authenticated
// request, and that nothing after the failing line reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway_settings.h"
#include "process.h"
#include "scratch_dir.h"
#include "scripted_http_server.h"
#include "upload_sandbox.h"

namespace {

using namespace upload_test;

// The DevAddrs of `bodies`, in order.
std::vector<std::string> devaddrs(const std::vector<std::string>& bodies) {
    std::vector<std::string> out;
    for (const auto& body : bodies) {
        const auto json = nlohmann::json::parse(body, nullptr, false);
        out.push_back(json.is_object() ? json.value("devaddr", "?") : "?");
    }
    return out;
}

std::vector<std::string> first_devaddrs(int count) {
    std::vector<std::string> out;
    for (int n = 1; n <= count; ++n) {
        out.push_back(devaddr(n));
    }
    return out;
}

class ServerFaults : public UploadSandbox {
protected:
    // How often each DevAddr reached the server, in authenticated requests or
    // in any.
    static std::map<std::string, int> times_received(const ScriptedHttpServer& server,
                                                     bool authenticated_only) {
        std::vector<std::string> bodies;
        for (const auto& request : server.requests()) {
            if (!request.body.empty() && (request.authenticated || !authenticated_only)) {
                bodies.push_back(request.body);
            }
        }
        std::map<std::string, int> times;
        for (const auto& key : devaddrs(bodies)) {
            ++times[key];
        }
        return times;
    }
};

TEST_F(ServerFaults, NoDeviceReachesTheServerTwice) {
    const struct {
        const char* name;
        int hang_up_at;     // stored, then the connection closed without an answer; 0: none
        int close_with;     // answered, the connection closed with the answer; 0: none
        int restart_after;  // answered, then the server forgets its nonces; 0: none
        int exit_code;
        int stored;  // devices 1..stored on the server afterwards
    } cases[] = {
        {"stores device 1, then hangs up", 1, 0, 0, 255, 1},
        {"stores device 3, then hangs up", 3, 0, 0, 255, 3},
        {"closes the kept-alive connection after device 2", 0, 2, 0, 0, 5},
        {"restarted after device 2", 0, 2, 2, 0, 5},
        {"forgets its nonces after device 2, connection kept", 0, 0, 2, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(gw_settings::error_record);
        ScriptedHttpServer server;
        ASSERT_EQ(server.start(
                      [&](int device, const ScriptedRequest&) {
                          ScriptedReaction reaction;
                          if (device == c.hang_up_at) {
                              reaction.kind = ScriptedReaction::Kind::close_without_answer;
                          }
                          reaction.close_after = device == c.close_with;
                          reaction.forget_nonces = device == c.restart_after;
                          return reaction;
                      },
                      gw_settings::api_port),
                  "");
        std::string list;
        for (int n = 1; n <= 5; ++n) {
            list += abp(n) + "\n";
        }
        const ProcessResult r = upload(list);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.hang_up_at == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(path_exists(gw_settings::error_record));
        } else {
            const int k = c.hang_up_at;
            EXPECT_EQ(read_file(gw_settings::error_record),
                      "Error : Line " + std::to_string(k) + " - Devaddr " + devaddr(k) +
                          " not registered, network server unreachable\n" + abp(k) + "\n\n");
            const std::string before =
                " (" + std::to_string(k - 1) + (k == 2 ? " device" : " devices");
            EXPECT_EQ(r.err.rfind("nodelist-upload: line " + std::to_string(k) +
                                      ": network server unreachable: no answer after the device "
                                      "was sent; the network server may have stored it: ",
                                  0),
                      0u)
                << r.err;
            EXPECT_NE(r.err.find(before + " registered before it)\n"), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_EQ(devaddrs(server.stored()), first_devaddrs(c.stored));
        std::map<std::string, int> once;
        for (const auto& key : first_devaddrs(c.stored)) {
            once[key] = 1;
        }
        EXPECT_EQ(times_received(server, true), once) << "a device was sent twice";
        const auto any = times_received(server, false);
        EXPECT_TRUE(any.empty() || any.rbegin()->first <= devaddr(c.stored))
            << "a device after the failing line was sent";
    }
}

}  // namespace

namespace {

// A server that never accepts the connection: the run does not hang, it gives
// the first line up after the build's connect limit.
TEST_F(ServerFaults, ServerThatNeverAcceptsTimesOut) {
    SilentPort silent(SilentPort::Kind::never_accepts, gw_settings::api_port);
    ASSERT_EQ(silent.port(), gw_settings::api_port) << "the port's queue could not be filled";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = upload(abp(1) + "\n" + abp(2) + "\n");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.err,
              "nodelist-upload: line 1: network server unreachable: timed out: no "
              "connection within " +
                  std::to_string(gw_settings::connect_timeout_s) +
                  " s (0 devices registered before it)\n");
    EXPECT_EQ(read_file(gw_settings::error_record),
              "Error : Line 1 - Devaddr " + devaddr(1) +
                  " not registered, network server unreachable\n" + abp(1) + "\n\n");
    // Waited for the limit once: a run that waited it out again (for line 2)
    // takes twice as long. At least 10 s of slack for a loaded machine.
    const long limit = gw_settings::connect_timeout_s;
    EXPECT_GE(took.count(), static_cast<double>(limit) - 0.5);
    EXPECT_LT(took.count(), static_cast<double>(limit + std::max(limit, 10L)));
}

}  // namespace
