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

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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
    // Removes an earlier run's record and starts `server` on the gateway's API
    // port; true when it listens.
    static bool serve(ScriptedHttpServer& server, ScriptedHttpServer::Script script) {
        ::unlink(gw_settings::error_record);
        const std::string error = server.start(std::move(script), gw_settings::api_port);
        EXPECT_EQ(error, "");
        return error.empty();
    }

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
        ScriptedHttpServer server;
        ASSERT_TRUE(serve(server, [&](int device, const ScriptedRequest&) {
            ScriptedReaction reaction;
            if (device == c.hang_up_at) {
                reaction.kind = ScriptedReaction::Kind::close_without_answer;
            }
            reaction.close_after = device == c.close_with;
            reaction.forget_nonces = device == c.restart_after;
            return reaction;
        }));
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
            EXPECT_NE(r.err.find(before +
                                 " registered before it); to resume: nodelist-upload "
                                 "--from-line " +
                                 std::to_string(k) + " " + kList + " (or --from-line " +
                                 std::to_string(k + 1) +
                                 " once the network server is seen to hold it)\n"),
                      std::string::npos)
                << r.err;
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

namespace {

// Waits, for at most a minute, until `done` holds; true when it did.
template <typename Check>
bool wait_until(Check done) {
    for (int waited = 0; waited < 1200; ++waited) {
        if (done()) {
            return true;
        }
        ::usleep(50000);
    }
    return done();
}

// The connections of this namespace still making their handshake.
int connections_being_made() {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    int count = 0;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        count += state == "02" ? 1 : 0;  // SYN_SENT
    }
    return count;
}

std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A stop signal while a device is being sent, while the connection is being
// made, or while the node list is being opened (a FIFO without a writer) ends
// the run at once, although the time limits are far away; no record and no
// --failed file are written, and the run ends by the signal.
TEST_F(ServerFaults, StopSignalAbortsWhatTheRunWaitsFor) {
    enum class Wait { answer, connection, open };
    const struct {
        const char* name;
        Wait wait;
        int signal;
        std::string message;
    } cases[] = {
        {"device 2 sent, never answered", Wait::answer, SIGINT,
         "nodelist-upload: interrupted at line 2 while its device was being sent; the network "
         "server may have stored it (1 device registered)"},
        {"connection never accepted", Wait::connection, SIGTERM,
         "nodelist-upload: interrupted at line 1 (0 devices registered)"},
        {"node list a FIFO without a writer", Wait::open, SIGINT,
         "nodelist-upload: interrupted while opening /opt/nodes.fifo (0 devices registered)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        std::optional<SilentPort> silent;
        int syn_before = 0;
        std::string list = kList;
        if (c.wait == Wait::connection) {
            silent.emplace(SilentPort::Kind::never_accepts, gw_settings::api_port);
            ASSERT_EQ(silent->port(), gw_settings::api_port);
            syn_before = connections_being_made();
        } else {
            ASSERT_EQ(server.start(
                          [](int device, const ScriptedRequest&) {
                              ScriptedReaction reaction;
                              if (device == 2) {
                                  reaction.kind = ScriptedReaction::Kind::never_answer;
                              }
                              return reaction;
                          },
                          gw_settings::api_port),
                      "");
        }
        if (c.wait == Wait::open) {
            list = "/opt/nodes.fifo";
            ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(write_file(kList, abp_lines(3)));
        }
        BackgroundProcess run;
        ASSERT_TRUE(
            run.start({program(), "--timeout", "86400", "--failed", "/opt/failed.csv", list},
                      "/opt/err.txt"));
        const std::string proc = "/proc/" + std::to_string(run.pid());
        const bool waiting = wait_until([&] {
            switch (c.wait) {
                case Wait::answer:
                    return server.stored().size() == 2;
                case Wait::connection:
                    return connections_being_made() > syn_before;
                case Wait::open:
                    return first_line_of(proc + "/wchan") == "wait_for_partner";
            }
            return false;
        });
        ASSERT_TRUE(waiting) << "the run never reached the wait";
        const auto start = std::chrono::steady_clock::now();
        ::kill(run.pid(), c.signal);
        // Until it has exited (a zombie), for at most a minute.
        const bool ended = wait_until([&] {
            std::ifstream stat(proc + "/stat");
            std::string pid;
            std::string name;
            std::string state;
            stat >> pid >> name >> state;
            return state == "Z";
        });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const int status = run.stop(ended ? c.signal : SIGKILL);
        ASSERT_TRUE(ended) << "the signal did not end the run";
        // Sooner than any limit of the run (10 s to connect by default, a day
        // without a byte, none for the FIFO), with seconds of slack for a
        // loaded machine; a run that waited for the connect limit would also
        // end with another message.
        EXPECT_LT(took.count(), 10.0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        EXPECT_EQ(read_file("/opt/err.txt"), c.message + "\n");
        EXPECT_FALSE(path_exists(gw_settings::error_record));
        EXPECT_FALSE(path_exists("/opt/failed.csv"));
        ::unlink("/opt/err.txt");
        ::unlink("/opt/nodes.fifo");
    }
}

// A server that calls every nonce stale: the stale challenge is followed once,
// and the second refuses the line, with each body sent at most twice.
TEST_F(ServerFaults, NonceCalledStaleAgainAndAgain) {
    const struct {
        const char* name;
        int stale_until;  // the authenticated requests up to this one get 401 stale=true
        int exit_code;
        int stored;
    } cases[] = {
        {"stale once, then taken", 1, 0, 3},
        {"always stale", 1000, 255, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        ASSERT_TRUE(serve(server, [&](int device, const ScriptedRequest&) {
            ScriptedReaction reaction;
            if (device <= c.stale_until) {
                reaction.status = 401;
                reaction.stale = true;
            }
            return reaction;
        }));
        const ProcessResult r = upload(abp_lines(3), {"--keep-going"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(devaddrs(server.stored()), first_devaddrs(c.stored));
        for (const auto& [key, times] : times_received(server, false)) {
            EXPECT_LE(times, 2) << key;
        }
        if (c.exit_code != 0) {
            EXPECT_EQ(read_file(gw_settings::error_record), form_b(1, devaddr(1), abp(1)) +
                                                                form_b(2, devaddr(2), abp(2)) +
                                                                form_b(3, devaddr(3), abp(3)));
            EXPECT_NE(r.err.find("nodelist-upload: line 1: the network server refused the device "
                                 "with status 401: it kept calling the nonce stale (0 devices "
                                 "registered before it)\n"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Bytes after device 2's answer that answer no request (an extra "204"),
// in the same segment or 20 ms later, and a 500 to everything after: no
// device that the server did not store is counted, the run never ends with
// 0, one line fails as form C for an answer that may not have been its
// device's own, and no body goes out twice. Which line that is depends on
// when the extra bytes are seen; what is counted does not.
TEST_F(ServerFaults, BytesOutsideAnAnswerAreNoAnswer) {
    const struct {
        const char* name;
        int stray_after_ms;
        int lines;
        bool keep_going;
    } cases[] = {
        {"in the same segment", 0, 5, true},
        {"20 ms later", 20, 5, true},
        {"20 ms later, device 3 the last", 20, 3, false},
    };
    bool undetectable = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        ASSERT_TRUE(serve(server, [&](int device, const ScriptedRequest&) {
            ScriptedReaction reaction;
            if (device == 2) {
                reaction.stray = "HTTP/1.1 204 Stray\r\n\r\n";
                reaction.stray_after_ms = c.stray_after_ms;
            } else if (device > 2) {
                reaction.status = 500;
            }
            return reaction;
        }));
        const ProcessResult r =
            upload(abp_lines(c.lines), c.keep_going ? std::vector<std::string>{"--keep-going"}
                                                    : std::vector<std::string>{});
        EXPECT_EQ(r.exit_code, 255) << r.err;
        EXPECT_EQ(devaddrs(server.stored()), first_devaddrs(2));
        for (const auto& [key, times] : times_received(server, true)) {
            EXPECT_EQ(times, 1) << key;
        }
        if (c.stray_after_ms == 0 && running_under_emulator()) {
            // Bytes in the answer's own segment show only in the kernel's
            // count of received bytes, which qemu-user does not hand through.
            // What must hold anyway, no device counted unstored, is checked.
            undetectable = true;
            continue;
        }
        // Said once: as a warning when the run goes on, or in the line that fails.
        EXPECT_LE(count_in(r.err, "outside an answer"), 1) << r.err;
        EXPECT_EQ(count_in(r.err,
                           "may not have been its own (the network server sent bytes "
                           "outside its answers)"),
                  1)
            << r.err;
        // Device 3 is not counted: its line, or line 2, is form C.
        const std::string record = read_file(gw_settings::error_record);
        EXPECT_TRUE(record.find(form_c(3, devaddr(3), abp(3))) != std::string::npos ||
                    record.find(form_c(2, devaddr(2), abp(2))) != std::string::npos)
            << record;
        if (c.keep_going) {
            const auto at = r.err.rfind("nodelist-upload: ");
            ASSERT_NE(at, std::string::npos) << r.err;
            const std::string summary = r.err.substr(at);
            EXPECT_LE(
                std::strtol(summary.c_str() + std::string("nodelist-upload: ").size(), nullptr, 10),
                2)
                << r.err;
            EXPECT_NE(summary.find(" registered, "), std::string::npos) << r.err;
        }
    }
    if (undetectable) {
        GTEST_SKIP() << "qemu-user does not hand TCP_INFO through: bytes that follow an answer "
                        "in its own segment cannot be told there (the run still counted no "
                        "unstored device)";
    }
}

// A server that closes its kept-alive connections without "Connection: close":
// the first time with its answer, then each time, unread, as the next request
// arrives. Once the run has seen it drop a kept-alive connection, each device
// on a reused connection asks for "100 Continue", so that its body is never
// sent into the closing connection: every run goes through, with each device
// stored once.
TEST_F(ServerFaults, ServerClosingAsTheNextRequestArrives) {
    int completed = 0;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        ScriptedHttpServer server;
        ASSERT_TRUE(serve(server, [](int device, const ScriptedRequest&) {
            return ScriptedReaction{.close_after = device == 1, .close_on_next = device > 1};
        }));
        const ProcessResult r = upload(abp_lines(200));
        if (r.exit_code == 0) {
            ++completed;
            EXPECT_EQ(devaddrs(server.stored()), first_devaddrs(200));
        } else {
            // A run that still stops says how to resume it.
            EXPECT_NE(r.err.find(" --from-line "), std::string::npos) << r.err;
        }
        for (const auto& [key, times] : times_received(server, false)) {
            EXPECT_EQ(times, 1) << key;
        }
    }
    // A request waits a second for "100 Continue" before its body goes out
    // regardless; a server thread that a loaded machine holds back longer
    // than that can still meet one body, which then fails its line as above.
    EXPECT_GE(completed, 9);
}

}  // namespace
