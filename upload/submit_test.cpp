// submit_to_network_server against the real stand-in, over HTTP with Digest.
#include "submit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "netserver.h"
#include "process.h"
#include "scripted_http_server.h"
#include "upload_sandbox.h"

namespace {

const std::string kAbpBody =
    R"({"devaddr":"26011F2A","profile":"p","appargs":"a",)"
    R"("nwkskey":"000102030405060708090A0B0C0D0E0F","appskey":"0F0E0D0C0B0A09080706050403020100"})";

std::string abp_body(int n) {
    return std::string(R"({"devaddr":")") + upload_test::devaddr(n) +
           R"(","profile":"p","appargs":"a","nwkskey":"000102030405060708090A0B0C0D0E0F",)"
           R"("appskey":"0F0E0D0C0B0A09080706050403020100"})";
}

// A short body that names device `n`, for the servers of the tests' own.
std::string short_body(int n) {
    return R"({"device":)" + std::to_string(n) + "}";
}

int count_in_log(const std::string& log, const std::string& text) {
    int count = 0;
    for (std::size_t pos = log.find(text); pos != std::string::npos;
         pos = log.find(text, pos + 1)) {
        ++count;
    }
    return count;
}

// How often `body` reached the server, in any request, or only authenticated.
long times_received(const ScriptedHttpServer& server, const std::string& body,
                    bool authenticated_only = false) {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const ScriptedRequest& r) {
        return r.body == body && (r.authenticated || !authenticated_only);
    });
}

bool says_may_be_stored(const SubmitResult& r) {
    return r.error.find("the network server may have stored it") != std::string::npos;
}

struct Served {
    NetServer server;
    std::string error;
    explicit Served(const NetServerOptions& options = {}) { error = server.start(options); }
};

TEST(Submit, AcceptedDevicesArriveUnchangedAndOnlyTheFirstIsChallenged) {
    Served s;
    ASSERT_EQ(s.error, "");
    SubmitSession session("127.0.0.1", s.server.port(), "admin", "secret");
    const std::string otaa_body =
        R"({"deveui":"70B3D57ED0001234","profile":"p \"q\"","appargs":"\u0000",)"
        R"("appkey":"2B7E151628AED2A6ABF7158809CF4F3C"})";
    SubmitResult r = submit_to_network_server(session, kAbpBody, "api/nodes");
    EXPECT_EQ(r.outcome, SubmitOutcome::accepted) << r.error;
    EXPECT_EQ(r.status, 204);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(submit_to_network_server(session, abp_body(i), "api/nodes").outcome,
                  SubmitOutcome::accepted);
    }
    r = submit_to_network_server(session, otaa_body, "api/devices");
    EXPECT_EQ(r.outcome, SubmitOutcome::accepted) << r.error;
    // One connection, one challenge: the later requests reuse the Digest state,
    // also on the other path.
    const std::string log = s.server.log();
    EXPECT_EQ(count_in_log(log, " 401\n"), 1) << log;
    EXPECT_EQ(count_in_log(log, " 204\n"), 5) << log;

    bool ok = false;
    const auto requests = nlohmann::json::parse(s.server.get("/api/requests", &ok), nullptr, false);
    ASSERT_TRUE(ok);
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0]["path"], "/api/nodes");
    EXPECT_EQ(requests[0]["body"], kAbpBody);
    EXPECT_EQ(requests[4]["path"], "/api/devices");
    EXPECT_EQ(requests[4]["body"], otaa_body);
    const auto devices = nlohmann::json::parse(s.server.get("/api/devices"), nullptr, false);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["profile"], "p \"q\"");
    EXPECT_EQ(devices[0]["appargs"], std::string(1, '\0'));
}

TEST(Submit, EveryFinalStatusButNoContentIsARefusal) {
    const struct {
        const char* name;
        NetServerOptions options;
        std::string body;
        long status;
        std::string reason;  // the first line of the answer's body
        bool before_device;  // the answer came to libcurl's bodiless first request
    } cases[] = {
        {"table full", {.capacity = 1}, abp_body(2), 500, "the device table is full", false},
        {"body not JSON", {}, "{\"devaddr\":", 400, "the body is not valid JSON", false},
        {"wrong password",
         {.password = "other"},
         abp_body(2),
         401,
         "authentication required",
         false},
        {"200 instead of 204", {.fixed_status = 200}, abp_body(2), 200, "", false},
        {"redirect not followed", {.fixed_status = 302}, abp_body(2), 302, "", false},
        // A server that never challenges answers the first request, which
        // carries no body: the device was never sent.
        {"500 without a challenge",
         {.fixed_status = 500, .no_challenge = true},
         abp_body(2),
         500,
         "",
         true},
        {"400 without a challenge",
         {.fixed_status = 400, .no_challenge = true},
         abp_body(2),
         400,
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served s(c.options);
        ASSERT_EQ(s.error, "");
        SubmitSession session("127.0.0.1", s.server.port(), "admin", "secret");
        if (c.options.capacity == 1) {
            ASSERT_EQ(submit_to_network_server(session, abp_body(1), "api/nodes").outcome,
                      SubmitOutcome::accepted);
        }
        const SubmitResult r = submit_to_network_server(session, c.body, "api/nodes");
        EXPECT_EQ(r.outcome, SubmitOutcome::refused) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.before_device, c.before_device);
    }
}

// The first line of a refusal's body, as the user reads it: cut to 200
// bytes (never inside a UTF-8 sequence), control characters escaped.
TEST(Submit, RefusalKeepsTheFirstLineOfTheAnswer) {
    const std::string x199(199, 'x');
    const struct {
        const char* name;
        std::string body;
        std::string reason;
    } cases[] = {
        {"one line", "the device table is full", "the device table is full"},
        {"CRLF and a second line", "full\r\nsecond line", "full"},
        {"control characters and a backslash", "a\tb\x1b[31m\\", R"(a\x09b\x1b[31m\\)"},
        {"longer than 200", x199 + "yz", x199 + "y..."},
        {"a UTF-8 sequence across the cut", x199 + "\xC3\xA9", x199 + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        ASSERT_EQ(server.start([&](int, const ScriptedRequest&) {
            return ScriptedReaction{.status = 500, .body = c.body};
        }),
                  "");
        SubmitSession session("127.0.0.1", server.port(), "admin", "secret");
        const SubmitResult r = submit_to_network_server(session, short_body(1), "api/nodes");
        EXPECT_EQ(r.outcome, SubmitOutcome::refused);
        EXPECT_EQ(r.reason, c.reason);
    }
}

TEST(Submit, NoFinalResponseIsUnreachable) {
    SilentPort closed(SilentPort::Kind::refuses);
    ASSERT_NE(closed.port(), 0);
    SubmitSession down("127.0.0.1", closed.port(), "admin", "secret");
    SubmitResult r = submit_to_network_server(down, kAbpBody, "api/nodes");
    EXPECT_EQ(r.outcome, SubmitOutcome::unreachable);
    EXPECT_NE(r.error.find("onnect"), std::string::npos) << r.error;

    Served s({.close_without_answer = true});
    ASSERT_EQ(s.error, "");
    SubmitSession session("127.0.0.1", s.server.port(), "admin", "secret");
    r = submit_to_network_server(session, kAbpBody, "api/nodes");
    EXPECT_EQ(r.outcome, SubmitOutcome::unreachable);
    EXPECT_FALSE(r.error.empty());
    // The device did reach the server, which then hung up.
    EXPECT_NE(s.server.log().find("POST /api/nodes closed"), std::string::npos) << s.server.log();
    EXPECT_TRUE(says_may_be_stored(r)) << r.error;
}

// A device's body goes out at most once without an answer: libcurl's own
// repeat on a fresh connection, after a reused one died, is refused. A
// connection closed between two devices is replaced, and the next device goes
// through.
TEST(Submit, ADeviceGoesOutAtMostOnce) {
    const struct {
        const char* name;
        int hang_up_at;      // stored, then the connection closed without an answer
        int close_with;      // answered, and the connection closed with the answer
        bool close_between;  // the server closes the idle connection after device 1
        int devices;
    } cases[] = {
        {"hangs up after the first device", 1, 0, false, 3},
        {"hangs up after device 3, on the kept-alive connection", 3, 0, false, 5},
        {"closes the connection with the answer to device 2", 0, 2, false, 4},
        {"closes the idle connection between devices", 0, 0, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        ASSERT_EQ(server.start([&](int device, const ScriptedRequest&) {
            ScriptedReaction reaction;
            if (device == c.hang_up_at) {
                reaction.kind = ScriptedReaction::Kind::close_without_answer;
            }
            reaction.close_after = device == c.close_with;
            return reaction;
        }),
                  "");
        SubmitSession session("127.0.0.1", server.port(), "admin", "secret");
        std::vector<std::string> sent;
        for (int n = 1; n <= c.devices; ++n) {
            sent.push_back(short_body(n));
            const SubmitResult r = submit_to_network_server(session, sent.back(), "api/nodes");
            if (n == c.hang_up_at) {
                EXPECT_EQ(r.outcome, SubmitOutcome::unreachable);
                EXPECT_TRUE(says_may_be_stored(r)) << r.error;
                break;
            }
            EXPECT_EQ(r.outcome, SubmitOutcome::accepted) << n << ": " << r.error;
            if (c.close_between) {
                server.close_connections();
            }
        }
        EXPECT_EQ(server.stored(), sent);
        for (const auto& body : sent) {
            EXPECT_EQ(times_received(server, body), 1) << body;
        }
    }
}

}  // namespace

namespace {

// No connection within the connect limit, or nothing received for the receive
// limit, gives the line up as unreachable, and says "timed out"; an answer
// that keeps coming, however slowly, and a pause between two devices do not.
// One test for each case, so that their waits run side by side.
struct TimeLimitCase {
    const char* name;
    SilentPort::Kind silent;  // a port where nothing answers, or `refuses`: then...
    ScriptedReaction second;  // ... the scripted server's reaction to device 2
    int pause_ms;             // between device 1 and device 2
    SubmitOutcome outcome;    // of device 2 (of the only device on a silent port)
    std::string error;        // a piece of it
    bool may_be_stored;
    // How long device 2 took. The upper bounds lie well under the build's own
    // limits (10 s to connect, 30 s without a byte, by default), so that a
    // session whose limits were not applied shows, and leave seconds of slack
    // for a loaded machine.
    double at_least_s, below_s;
};

void PrintTo(const TimeLimitCase& c, std::ostream* out) {
    *out << c.name;
}

class TimeLimits : public ::testing::TestWithParam<TimeLimitCase> {};

TEST_P(TimeLimits, GiveUpOnlyOnSilence) {
    const TimeLimitCase& c = GetParam();
    if (c.second.spread_ms > 0 && running_under_emulator()) {
        GTEST_SKIP() << "qemu-user does not hand TCP_INFO through: there the idle limit counts "
                        "from whole header lines, and a line that trickles in byte by byte for "
                        "longer than the limit is given up";
    }
    SilentPort silent(c.silent);
    ScriptedHttpServer server;
    int port = silent.port();
    if (c.silent == SilentPort::Kind::refuses) {
        ASSERT_EQ(server.start([&](int device, const ScriptedRequest&) {
            return device == 2 ? c.second : ScriptedReaction{};
        }),
                  "");
        port = server.port();
    }
    ASSERT_NE(port, 0) << "the silent port could not be set up";
    SubmitSession session("127.0.0.1", port, "admin", "secret");
    if (c.silent == SilentPort::Kind::refuses) {
        // Device 1 under the build's own limits: on a loaded machine its
        // challenge and answer may take longer than the 1 s limits below.
        ASSERT_EQ(submit_to_network_server(session, short_body(1), "api/nodes").outcome,
                  SubmitOutcome::accepted);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    }
    session.connect_timeout_s = 1;
    session.receive_timeout_s = 1;
    const auto start = std::chrono::steady_clock::now();
    const SubmitResult r = submit_to_network_server(session, short_body(2), "api/nodes");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.outcome, c.outcome) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_EQ(says_may_be_stored(r), c.may_be_stored) << r.error;
    EXPECT_GE(took.count(), c.at_least_s);
    EXPECT_LT(took.count(), c.below_s);
    if (c.outcome == SubmitOutcome::accepted) {
        // Not given up and sent again: one authenticated request.
        EXPECT_EQ(times_received(server, short_body(2), true), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Submit, TimeLimits,
    ::testing::Values(TimeLimitCase{"NeverAccepts",
                                    SilentPort::Kind::never_accepts,
                                    {},
                                    0,
                                    SubmitOutcome::unreachable,
                                    "timed out: no connection within 1 s",
                                    false,
                                    0.9,
                                    8},
                      TimeLimitCase{"AcceptsAndNeverAnswers",
                                    SilentPort::Kind::never_answers,
                                    {},
                                    0,
                                    SubmitOutcome::unreachable,
                                    "timed out: nothing received for 1 s",
                                    false,
                                    0.9,
                                    8},
                      TimeLimitCase{"StopsAnsweringAfterDevice1", SilentPort::Kind::refuses,
                                    ScriptedReaction{.kind = ScriptedReaction::Kind::never_answer},
                                    0, SubmitOutcome::unreachable,
                                    "timed out: nothing received for 1 s", true, 0.9, 8},
                      TimeLimitCase{"AnswersByteByByteOver2s", SilentPort::Kind::refuses,
                                    ScriptedReaction{.spread_ms = 2000}, 0, SubmitOutcome::accepted,
                                    "", false, 1.5, 8},
                      TimeLimitCase{"PauseBetweenDevicesLongerThanTheLimit",
                                    SilentPort::Kind::refuses,
                                    {},
                                    1500,
                                    SubmitOutcome::accepted,
                                    "",
                                    false,
                                    0,
                                    8}),
    [](const ::testing::TestParamInfo<TimeLimitCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A 401 after the server accepted a device of the run comes from a server
// restarted since: it no longer knows the nonce. The new challenge is answered,
// and each device is stored once, from one authenticated request. A 401 before
// any accepted device, or one more after the answer, refuses the device, and
// no refused device's body reaches the server more than twice.
TEST(Submit, ServerRestartedDuringTheRun) {
    const struct {
        const char* name;
        std::vector<int> restart_after;  // the server forgets its nonces after these devices
        bool close;                      // and closes its connections
        int refuse_from;  // this device and all later ones get a 401 with a new challenge; 0: none
        int accepted;     // devices 1..accepted go through; the next one is refused with 401
        long sent;        // at most so often the refused device reached the server
    } cases[] = {
        {"restarted after device 1", {1}, true, 0, 4, 0},
        {"forgot its nonces after device 1, connection kept", {1}, false, 0, 4, 0},
        {"restarted after device 1 and after device 2", {1, 2}, true, 0, 4, 0},
        // The request with the old nonce and the answer to the new challenge.
        {"refuses the answer to the new challenge too", {1}, false, 2, 1, 2},
        {"401 before any device was accepted", {}, false, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        ASSERT_EQ(server.start([&](int device, const ScriptedRequest&) {
            ScriptedReaction reaction;
            reaction.forget_nonces =
                std::count(c.restart_after.begin(), c.restart_after.end(), device) > 0;
            reaction.close_after = reaction.forget_nonces && c.close;
            if (c.refuse_from != 0 && device >= c.refuse_from) {
                reaction.status = 401;
            }
            return reaction;
        }),
                  "");
        SubmitSession session("127.0.0.1", server.port(), "admin", "secret");
        std::vector<std::string> accepted;
        for (int n = 1; n <= 4; ++n) {
            const SubmitResult r = submit_to_network_server(session, short_body(n), "api/nodes");
            if (n > c.accepted) {
                // Every later device too (as with --keep-going).
                EXPECT_EQ(r.outcome, SubmitOutcome::refused) << n << ": " << r.error;
                EXPECT_EQ(r.status, 401);
                EXPECT_LE(times_received(server, short_body(n)), c.sent) << n;
                continue;
            }
            EXPECT_EQ(r.outcome, SubmitOutcome::accepted) << n << ": " << r.error;
            EXPECT_EQ(times_received(server, short_body(n), true), 1) << n;
            accepted.push_back(short_body(n));
        }
        EXPECT_EQ(server.stored(), accepted);
    }
}

}  // namespace
