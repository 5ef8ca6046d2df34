// Drives the real netserver-sim binary over real HTTP with Digest auth.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "device_bodies_test.h"
#include "namespace.h"
#include "netserver.h"
#include "process.h"
#include "test_paths.h"

namespace {

using Json = nlohmann::json;

/// One libcurl easy handle, kept across requests so the connection and the
/// Digest state are reused, as the upload program does.
class Client {
public:
    /// A client that answers Digest challenges with `user` and `password`, or
    /// one that sends no credentials at all when `digest` is false.
    Client(const NetServer& server, std::string user, std::string password, bool digest = true)
        : server_(server),
          user_(std::move(user)),
          password_(std::move(password)),
          digest_(digest) {}

    /// POSTs `body` to `path`, with `extra_header` when given; the final
    /// status, or 0 with `error` set when no response came.
    long post(const std::string& path, const std::string& body,
              const char* extra_header = nullptr) {
        // The port is read from the server on each call, so the client must not outlive the server
        // it refers to.
        std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + path;
        CURL* curl = handle_.get();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // With Digest as the only scheme, libcurl first sends the request without credentials and
        // answers the 401 inside the same perform call. Once it holds a nonce, it sends the
        // Authorization header up front with a higher nonce count.
        if (digest_) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
            curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
        }
        // libcurl keeps the pointer and makes no copy, so the body must live until the transfer
        // ends. The explicit size sends the exact bytes instead of stopping at the first NUL.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> request_headers(
            curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
        if (extra_header != nullptr) {
            // Appending to a list that is not empty returns the same head, so the owning pointer
            // stays right without taking the result.
            curl_slist_append(request_headers.get(), extra_header);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request_headers.get());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        // The response body is dropped, but the full count must be returned, or libcurl aborts
        // with a write error. The unary plus makes the lambda a plain function pointer, which the
        // variadic curl_easy_setopt needs.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void*) { return size * count; });
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
        curl_easy_setopt(
            curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
                static_cast<std::string*>(sink)->append(data, size * count);
                return size * count;
            });
        // libcurl calls the debug function only while verbose is on, so `sent` would stay empty
        // without this.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &sent);
        curl_easy_setopt(
            curl, CURLOPT_DEBUGFUNCTION,
            +[](CURL*, curl_infotype type, char* data, size_t size, void* sink) {
                if (type == CURLINFO_HEADER_OUT) {
                    static_cast<std::string*>(sink)->append(data, size);
                }
                return 0;
            });
        // Cleared once per post, not per response: a challenged post leaves the 401 head and the
        // final head in `headers`, and both request heads in `sent`.
        headers.clear();
        sent.clear();
        error = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The transfer error decides first, so a code from an earlier response of the same
        // transfer, such as the 401, cannot pass for the result.
        return error == CURLE_OK ? status : 0;
    }

    CURLcode error = CURLE_OK;
    std::string headers;  ///< every response head of the last post
    std::string sent;     ///< every request head of the last post

private:
    const NetServer& server_;
    std::string user_;
    std::string password_;
    bool digest_;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_{curl_easy_init(),
                                                                &curl_easy_cleanup};
};

// Counts the lines of `log` that equal `line` as a whole. The added newline pins the end of the
// match, and the check in the loop pins its start.
size_t count_lines(const std::string& log, const std::string& line) {
    size_t count = 0;
    for (size_t at = log.find(line + "\n"); at != std::string::npos;
         at = log.find(line + "\n", at + 1)) {
        if (at == 0 || log[at - 1] == '\n') {
            ++count;
        }
    }
    return count;
}

// Text that is not JSON gives a discarded value instead of an exception, so the caller's
// comparison fails and the test goes on. EXPECT is used because ASSERT cannot stand in a function
// that returns a value.
Json get_json(const NetServer& server, const std::string& path) {
    bool ok = false;
    std::string body = server.get(path, &ok);
    EXPECT_TRUE(ok) << path;
    return Json::parse(body, nullptr, false);
}

// GoogleTest builds a new fixture for each test and parameter, so each run begins with its own
// server object.
class NetServerSim : public testing::TestWithParam<std::string> {
protected:
    /// Starts the stand-in with `options`, using the test's Digest algorithm.
    void start(NetServerOptions options = {}) {
        // This overrides any algorithm the caller set. Tests that start a second server bypass
        // this helper and have to set the algorithm themselves.
        options.algorithm = GetParam();
        ASSERT_EQ(server.start(options), "");
    }
    NetServer server;
};

// One nonce serves both paths: the first post pays for the 401, and the later ones reuse the nonce
// with a higher count.
TEST_P(NetServerSim, StoresListsAndReplacesDevicesChallengingOnlyTheFirstRequest) {
    start();
    Client client(server, "admin", "secret");
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 204);
    EXPECT_EQ(client.post("/api/devices", kOtaaBody), 204);
    std::string second_abp = kAbpBody;
    second_abp.replace(second_abp.find("0011AABB"), 8, "00000002");
    EXPECT_EQ(client.post("/api/nodes", second_abp), 204);
    // The same address in lower case replaces the first device in its place.
    std::string replacement = kAbpBody;
    replacement.replace(replacement.find("0011AABB"), 8, "0011aabb");
    replacement.replace(replacement.find("abp-eu"), 6, "other");
    EXPECT_EQ(client.post("/api/nodes", replacement), 204);

    // Json objects compare without regard to member order, so this proves the content and the
    // order of the devices. The raw text comparison below covers the member order.
    EXPECT_EQ(get_json(server, "/api/nodes"),
              Json::array({Json::parse(replacement), Json::parse(second_abp)}));
    EXPECT_EQ(get_json(server, "/api/devices"), Json::array({Json::parse(kOtaaBody)}));
    // The stored object keeps the member order it arrived in.
    EXPECT_EQ(server.get("/api/devices"), "[" + kOtaaBody + "]\n");

    std::string log = server.log();
    // Five POST lines in all: one 401 and three 204s for nodes (first, second and replacement),
    // and one 204 for devices without a challenge of its own.
    EXPECT_EQ(count_lines(log, "POST /api/nodes 401"), 1U) << log;
    EXPECT_EQ(count_lines(log, "POST /api/devices 401"), 0U) << log;
    EXPECT_EQ(count_lines(log, "POST /api/nodes 204"), 3U) << log;
}

// The first body is valid JSON but lacks members a device needs; the second holds the byte ff,
// which never occurs in UTF-8. Both get 400 and must still be recorded.
TEST_P(NetServerSim, RecordsEveryAuthenticatedPostWithItsRawBody) {
    start();
    Client client(server, "admin", "secret");
    std::string spaced = " {\"devaddr\" : \"0011AABB\",\n\t\"x\":\"\xc3\xa9\"} ";
    std::string not_utf8 = "{\"devaddr\":\"\xff\"}";
    EXPECT_EQ(client.post("/api/nodes", spaced), 400);
    EXPECT_EQ(client.post("/api/devices", not_utf8), 400);
    EXPECT_EQ(client.post("/api/devices", kOtaaBody), 204);

    Json requests = get_json(server, "/api/requests");
    // The opening 401 attempt is not among the three, because handle_post returns the challenge
    // before it reaches record_request. ASSERT stops the test here, so the indexing below stays in
    // range.
    ASSERT_EQ(requests.size(), 3U) << requests;
    // The hex pieces join into one string and do not break at byte boundaries: the second has 23
    // digits, so the last 2 pairs with the 2 that opens the third.
    EXPECT_EQ(requests[0], Json({{"path", "/api/nodes"},
                                 {"body", spaced},
                                 {"body_hex",
                                  "207b22646576616464722220"
                                  "3a202230303131414142422"
                                  "22c0a092278223a22c3a9227d20"},
                                 {"status", 400}}));
    // The hex form is what gets checked here, since JSON text has to be UTF-8 and cannot carry a
    // bare ff byte.
    EXPECT_EQ(requests[1]["body_hex"], "7b2264657661646472223a22ff227d");
    EXPECT_EQ(requests[2]["body"], kOtaaBody);
    EXPECT_EQ(requests[2]["status"], 204);
}

// Each client differs from the right credentials only in the case of one letter. The answer to the
// first challenge is refused without a stale mark, so libcurl gives up and post returns the second
// 401.
TEST_P(NetServerSim, RefusesWrongCredentialsAndStoresNothing) {
    start();
    Client wrong_password(server, "admin", "Secret");
    Client wrong_user(server, "Admin", "secret");
    EXPECT_EQ(wrong_password.post("/api/nodes", kAbpBody), 401);
    EXPECT_EQ(wrong_user.post("/api/devices", kOtaaBody), 401);
    EXPECT_EQ(get_json(server, "/api/nodes"), Json::array());
    EXPECT_EQ(get_json(server, "/api/requests"), Json::array());
}

// Quotes and backslashes must be escaped in the header's quoted user name and unescaped again
// before hashing, while spaces, tabs and empty values must come through unchanged. Each pair needs
// its own server.
TEST_P(NetServerSim, TakesCredentialsExactlyAsWritten) {
    for (auto [user, password] : {std::pair<std::string, std::string>{" a\"$b\\ ", " p'\"$x\\\t "},
                                  {"admin", ""},
                                  {"", "secret"}}) {
        NetServerOptions options;
        options.user = user;
        options.password = password;
        NetServer fresh;
        options.algorithm = GetParam();
        ASSERT_EQ(fresh.start(options), "");
        Client client(fresh, user, password);
        EXPECT_EQ(client.post("/api/nodes", kAbpBody), 204) << "user [" << user << "]";
        // One extra character must be enough for a refusal; with the empty password this client
        // sends "x".
        Client trimmed(fresh, user, password + "x");
        EXPECT_EQ(trimmed.post("/api/nodes", kAbpBody), 401) << "user [" << user << "]";
    }
}

// A captured header repeats a nonce count already used. The user, password, method and path still
// match, so the answer is a stale challenge and not a plain refusal.
TEST_P(NetServerSim, ChallengesAReplayedAuthorizationAsStale) {
    start();
    Client client(server, "admin", "secret");
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 204);
    // The search runs from the end to take the header of the last request, the one that was
    // accepted.
    size_t begin = client.sent.rfind("Authorization: ");
    ASSERT_NE(begin, std::string::npos) << client.sent;
    std::string authorization = client.sent.substr(begin, client.sent.find("\r\n", begin) - begin);

    // Digest is off so that libcurl sends the captured header as it stands instead of computing a
    // new one.
    Client replay(server, "", "", false);
    EXPECT_EQ(replay.post("/api/nodes", kAbpBody, authorization.c_str()), 401);
    EXPECT_NE(replay.headers.find("stale=true"), std::string::npos) << replay.headers;
    EXPECT_EQ(count_lines(server.log(), "POST /api/nodes 204"), 1U) << server.log();
}

// The client still holds a nonce that the new process never issued. The stale mark lets libcurl
// retry with the new nonce by itself, so the caller sees just the 204.
TEST_P(NetServerSim, ChallengesANonceFromBeforeARestartAsStale) {
    start();
    Client client(server, "admin", "secret");
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 204);
    server.stop();
    NetServer restarted;
    NetServerOptions options;
    // The client builds its URL from `server`, so the new process has to listen on the same port.
    options.port = server.port();
    options.algorithm = GetParam();
    ASSERT_EQ(restarted.start(options), "");
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 204);
    EXPECT_NE(client.headers.find("stale=true"), std::string::npos) << client.headers;
    // The exact log shows one stale challenge and one accepted retry, with no further request.
    EXPECT_EQ(restarted.log(), "POST /api/nodes 401\nPOST /api/nodes 204\n");
}

TEST_P(NetServerSim, AnswersBadBodiesWith400) {
    start();
    Client client(server, "admin", "secret");
    // Most cases break one rule. Addresses of 7 and 9 digits miss the length of 8 on either side.
    // The keys with "0x" or a leading space keep their 32 characters, so a length check alone
    // would let them through.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/nodes", ""},
        {"/api/nodes", "{\"devaddr\":"},
        {"/api/nodes", "[1,2]"},
        {"/api/nodes", "\"0011AABB\""},
        {"/api/nodes", with(kAbpBody, R"(,"appargs":"x")", "")},
        {"/api/nodes", with(kAbpBody, "\"x\"", "7")},
        {"/api/nodes", with(kAbpBody, "0011AABB", "0011AAB")},
        {"/api/nodes", with(kAbpBody, "0011AABB", "0011AABBC")},
        {"/api/nodes", with(kAbpBody, "0011AABB", "0011AABG")},
        {"/api/nodes",
         with(kAbpBody, "00112233445566778899AABBCCDDEEFF", "0x112233445566778899AABBCCDDEEFF")},
        {"/api/nodes", kOtaaBody},
        {"/api/devices", with(kOtaaBody, "8899AABBCCDDEEFF", "8899AABBCCDDEEF")},
        {"/api/devices", with(kOtaaBody, "\"8899AABBCCDDEEFF\"", "null")},
        {"/api/devices",
         with(kOtaaBody, "00112233445566778899AABBCCDDEEFF", " 0112233445566778899AABBCCDDEEFF")},
        {"/api/devices", with(kOtaaBody, "\"otaa-eu\"", "{}")},
        {"/api/devices", kAbpBody},
    };
    for (const auto& [path, body] : cases) {
        EXPECT_EQ(client.post(path, body), 400) << path << " " << body;
    }
    EXPECT_EQ(get_json(server, "/api/nodes"), Json::array());
    EXPECT_EQ(get_json(server, "/api/devices"), Json::array());
    // Without the optional appeui the OTAA device is good.
    EXPECT_EQ(client.post("/api/devices", with(kOtaaBody, "\"appeui\":\"8899AABBCCDDEEFF\",", "")),
              204);
}

// With room for one device, a second address gets 500, while the first address posted again
// replaces its own entry and needs no new room.
TEST_P(NetServerSim, AnswersAFullTableWith500ButStillReplaces) {
    NetServerOptions options;
    options.capacity = 1;
    start(options);
    Client client(server, "admin", "secret");
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 204);
    std::string other = kAbpBody;
    other.replace(other.find("0011AABB"), 8, "00000002");
    EXPECT_EQ(client.post("/api/nodes", other), 500);
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 204);
    EXPECT_EQ(client.post("/api/devices", kOtaaBody), 204);  // each table has its own room
    EXPECT_EQ(get_json(server, "/api/nodes"), Json::array({Json::parse(kAbpBody)}));
}

// The fixed status takes the place of store_device, so even "not json" gets 201 and the table
// stays empty. Authentication still comes first, hence the 401 for the wrong password.
TEST_P(NetServerSim, FixedStatusAnswersEveryAuthenticatedPost) {
    NetServerOptions options;
    options.fixed_status = 201;
    start(options);
    Client client(server, "admin", "secret");
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 201);
    EXPECT_EQ(client.post("/api/nodes", "not json"), 201);
    Client wrong(server, "admin", "nope");
    EXPECT_EQ(wrong.post("/api/nodes", kAbpBody), 401);
    EXPECT_EQ(get_json(server, "/api/nodes"), Json::array());
    // One challenge for the good client, two for the wrong one (the first
    // and the refusal of its answer).
    EXPECT_EQ(count_lines(server.log(), "POST /api/nodes 401"), 3U) << server.log();
}

TEST_P(NetServerSim, NoChallengeSkipsAuthenticationForPosts) {
    NetServerOptions options;
    options.no_challenge = true;
    start(options);
    Client anyone(server, "", "", false);
    EXPECT_EQ(anyone.post("/api/nodes", kAbpBody), 204);
    EXPECT_EQ(get_json(server, "/api/nodes"), Json::array({Json::parse(kAbpBody)}));
    EXPECT_EQ(count_lines(server.log(), "POST /api/nodes 401"), 0U) << server.log();

    // `options` still has no_challenge set, so this server combines both settings: a client ready
    // for Digest gets the 500 at once, and the log holds a single line.
    NetServer immediate;
    options.fixed_status = 500;
    options.algorithm = GetParam();
    ASSERT_EQ(immediate.start(options), "");
    Client client(immediate, "admin", "secret");
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 500);
    EXPECT_EQ(immediate.log(), "POST /api/nodes 500\n");
}

// The delay comes before the credential check, so it applies to the challenged request and to the
// closed one: 2 x 300 ms gives the 600 ms lower bound.
TEST_P(NetServerSim, ClosesWithoutAnswerAfterTheChallenge) {
    NetServerOptions options;
    options.close_without_answer = true;
    options.delay_ms = 300;
    start(options);
    Client client(server, "admin", "secret");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.post("/api/nodes", kAbpBody), 0);
    EXPECT_EQ(client.error, CURLE_GOT_NOTHING) << curl_easy_strerror(client.error);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(600));
    // libcurl tries once more on a fresh connection when a reused one dies.
    std::string log = server.log();
    EXPECT_EQ(count_lines(log, "POST /api/nodes 401"), 1U) << log;
    EXPECT_GE(count_lines(log, "POST /api/nodes closed"), 1U) << log;
    // Every newline must belong to the one challenge or to a "closed" line, so a message from the
    // HTTP library would fail this. The log was copied before the GET below could add its own
    // line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
              1 + count_lines(log, "POST /api/nodes closed"))
        << log;
    EXPECT_EQ(get_json(server, "/api/nodes"), Json::array());
}

// The path is judged before the credentials, so these posts get 404 without a challenge. A
// trailing slash is enough to make a path unknown.
TEST_P(NetServerSim, AnswersOtherPathsWith404) {
    start();
    Client client(server, "admin", "secret");
    EXPECT_EQ(client.post("/api/gateways", kAbpBody), 404);
    EXPECT_EQ(client.post("/api/nodes/", kAbpBody), 404);
}

// Runs each TEST_P above twice, once per algorithm name, which the tests read through GetParam().
INSTANTIATE_TEST_SUITE_P(Digest, NetServerSim, testing::Values("md5", "sha256"));

// --help wherever it stands as an option: the help on standard output, exit 0.
TEST(NetServerSimCommandLine, HelpListsEveryOptionOnStandardOutput) {
    // The second line puts an unknown option after --help, which must not matter, and neither line
    // gives credentials.
    const std::vector<std::string> command_lines[] = {{"--help"},
                                                      {"--port", "0", "--help", "--unknown"}};
    for (const auto& arguments : command_lines) {
        std::vector<std::string> argv = {build_path(test_paths::netserver_sim)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProcessResult r = run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << arguments.size();
        EXPECT_EQ(r.err, "") << arguments.size();
        EXPECT_TRUE(r.out.starts_with("usage: netserver-sim --bind ADDR ")) << r.out;
        for (const char* option :
             {"--bind ADDR", "--port N", "--credentials FILE|-", "--algorithm md5|sha256",
              "--capacity N", "--fixed-status CODE", "--no-challenge", "--delay-ms MS",
              "--close-without-answer", "--realm TEXT", "--help"}) {
            // The newline and two spaces tie the match to the start of an explanation line, so a
            // mention in the usage text does not count.
            EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos)
                << option << " is not explained in:\n"
                << r.out;
        }
    }
}

// A socket that cannot be had: one line that says why, nothing on standard
// output, exit 1.
TEST(NetServerSimCommandLine, ListeningFailuresSayWhy) {
    // The holder stays alive for the whole test, which keeps its port taken for the first case.
    NetServer holder;
    ASSERT_EQ(holder.start(), "");
    const std::string port = std::to_string(holder.port());
    // The second case uses an address reserved for documentation, which a machine is not expected
    // to own, so bind fails for a reason other than a port in use.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--port", port}, "netserver-sim: port " + port + " is in use (Address already in use)\n"},
        {{"--bind", "192.0.2.1"},
         "netserver-sim: cannot listen on 192.0.2.1 port 0 (Cannot assign requested address)\n"},
    };
    for (const auto& [arguments, message] : cases) {
        std::vector<std::string> argv = {build_path(test_paths::netserver_sim), "--credentials",
                                         "-"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        // The program reads the credentials before it opens the socket; without these two lines it
        // would exit with 2 and never reach the failure under test.
        options.stdin_data = "admin\nsecret\n";
        const ProcessResult r = run_process(argv, options);
        EXPECT_EQ(r.exit_code, 1) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, message);
    }
}

}  // namespace
