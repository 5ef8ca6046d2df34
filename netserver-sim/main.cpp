// netserver-sim: a small stand-in for the gateway's network server, for the
// demo, the tests and the benchmark. It serves the device API over HTTP with
// Digest authentication, keeps the devices in memory, logs one line per
// request on standard error and can be told to misbehave in set ways.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "digest_auth.h"
#include "messages.h"

namespace {

using Json = nlohmann::ordered_json;

/// Everything the command line sets.
struct Options {
    std::string bind = "127.0.0.1";
    int port = 0;
    std::string credentials_path;
    DigestAlgorithm algorithm = DigestAlgorithm::md5;
    long capacity = -1;  ///< devices per table; -1 unlimited
    int fixed_status = 0;
    bool no_challenge = false;
    int delay_ms = 0;
    bool close_without_answer = false;
    std::string realm = "gateway";
    std::string user;
    std::string password;
};

/// One device member: its name, whether it must be there, and its hex length
/// (0: any string).
struct Member {
    std::string_view name;
    bool required;
    size_t hex_digits;
};

constexpr std::array<Member, 5> abp_members = {{{"devaddr", true, 8},
                                                {"nwkskey", true, 32},
                                                {"appskey", true, 32},
                                                {"profile", true, 0},
                                                {"appargs", true, 0}}};
constexpr std::array<Member, 5> otaa_members = {{{"deveui", true, 16},
                                                 {"appeui", false, 16},
                                                 {"appkey", true, 32},
                                                 {"profile", true, 0},
                                                 {"appargs", true, 0}}};

/// One table of devices, in the order first stored, found by lower-case key.
struct Table {
    std::vector<Json> devices;
    std::unordered_map<std::string, size_t> index;
};

/// One authenticated POST as it arrived, for GET /api/requests.
struct RecordedRequest {
    std::string path;
    std::string body;
    int status;  ///< 0: closed without an answer
};

struct Server {
    Options options;
    DigestAuth auth;
    std::mutex mutex;  ///< guards the tables and the request record
    Table nodes;
    Table devices;
    std::vector<RecordedRequest> requests;
};

/// The bytes of one request, gathered across the handler's calls.
struct RequestContext {
    std::string body;
};

void log_request(std::string_view method, std::string_view url, std::string_view outcome) {
    std::fprintf(stderr, "%.*s %.*s %.*s\n", static_cast<int>(method.size()), method.data(),
                 static_cast<int>(url.size()), url.data(), static_cast<int>(outcome.size()),
                 outcome.data());
    std::fflush(stderr);
}

bool is_hex(std::string_view text) {
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0f];
    }
    return hex;
}

/// Checks a device body; "" when it is good, else why not (for the 400 body).
std::string check_device(const Json& device, std::span<const Member> members) {
    if (!device.is_object()) {
        return "the body is not a JSON object";
    }
    for (const Member& member : members) {
        auto it = device.find(member.name);
        if (it == device.end()) {
            if (member.required) {
                return "member " + std::string(member.name) + " is missing";
            }
            continue;
        }
        if (!it->is_string()) {
            return "member " + std::string(member.name) + " is not a string";
        }
        const auto& text = it->get_ref<const std::string&>();
        if (member.hex_digits != 0 && (text.size() != member.hex_digits || !is_hex(text))) {
            return "member " + std::string(member.name) + " must be " +
                   std::to_string(member.hex_digits) + " hex digits";
        }
    }
    return "";
}

struct Answer {
    int status;
    std::string text;
};

/// Validates and stores one device POSTed to `path`.
Answer store_device(Server& server, std::string_view path, const std::string& body) {
    bool abp = path == "/api/nodes";
    Json device = Json::parse(body, nullptr, false);
    if (device.is_discarded()) {
        return {MHD_HTTP_BAD_REQUEST, "the body is not valid JSON\n"};
    }
    std::string problem = check_device(
        device, abp ? std::span<const Member>(abp_members) : std::span<const Member>(otaa_members));
    if (!problem.empty()) {
        return {MHD_HTTP_BAD_REQUEST, problem + "\n"};
    }
    std::string key = lower(device[abp ? "devaddr" : "deveui"].get<std::string>());
    std::lock_guard lock(server.mutex);
    Table& table = abp ? server.nodes : server.devices;
    auto found = table.index.find(key);
    if (found != table.index.end()) {
        table.devices[found->second] = std::move(device);
        return {MHD_HTTP_NO_CONTENT, ""};
    }
    if (server.options.capacity >= 0 &&
        table.devices.size() >= static_cast<size_t>(server.options.capacity)) {
        return {MHD_HTTP_INTERNAL_SERVER_ERROR, "the device table is full\n"};
    }
    table.index.emplace(std::move(key), table.devices.size());
    table.devices.push_back(std::move(device));
    return {MHD_HTTP_NO_CONTENT, ""};
}

/// The JSON text of a GET answer.
std::string list(Server& server, std::string_view path) {
    std::lock_guard lock(server.mutex);
    Json array = Json::array();
    if (path == "/api/requests") {
        for (const RecordedRequest& request : server.requests) {
            array.push_back({{"path", request.path},
                             {"body", request.body},
                             {"body_hex", to_hex(request.body)},
                             {"status", request.status}});
        }
    } else {
        for (const Json& device : (path == "/api/nodes" ? server.nodes : server.devices).devices) {
            array.push_back(device);
        }
    }
    // A body that is not UTF-8 is kept in body_hex exactly; the text shows U+FFFD.
    return array.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

using ResponsePtr = std::unique_ptr<MHD_Response, decltype(&MHD_destroy_response)>;

ResponsePtr make_response(const std::string& text, const char* content_type) {
    ResponsePtr response(MHD_create_response_from_buffer(
                             text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY),
                         &MHD_destroy_response);
    if (response && !text.empty()) {
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    }
    return response;
}

MHD_Result answer(MHD_Connection* connection, std::string_view method, std::string_view url,
                  int status, const std::string& text, const char* content_type = "text/plain") {
    ResponsePtr response = make_response(text, content_type);
    if (!response) {
        return MHD_NO;
    }
    if (status >= 300 && status < 400) {
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_LOCATION, "/api/elsewhere");
    }
    log_request(method, url, std::to_string(status));
    return MHD_queue_response(connection, static_cast<unsigned int>(status), response.get());
}

/// Sends the Digest challenge, marked stale when the client's nonce is no longer good.
MHD_Result challenge(Server& server, MHD_Connection* connection, std::string_view method,
                     std::string_view url, bool stale) {
    ResponsePtr response = make_response("authentication required\n", "text/plain");
    if (!response) {
        return MHD_NO;
    }
    std::string value = digest_challenge(server.auth, stale);
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_WWW_AUTHENTICATE, value.c_str());
    log_request(method, url, "401");
    return MHD_queue_response(connection, MHD_HTTP_UNAUTHORIZED, response.get());
}

DigestResult check_auth(Server& server, MHD_Connection* connection, std::string_view method,
                        std::string_view url) {
    const char* header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    return digest_check(server.auth, header, method, url);
}

MHD_Result handle_post(Server& server, MHD_Connection* connection, std::string_view url,
                       const std::string& body) {
    const Options& options = server.options;
    if (options.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_ms));
    }
    if (!options.no_challenge) {
        DigestResult auth = check_auth(server, connection, "POST", url);
        if (auth != DigestResult::accepted) {
            return challenge(server, connection, "POST", url, auth == DigestResult::stale);
        }
    }
    if (options.close_without_answer) {
        {
            std::lock_guard lock(server.mutex);
            server.requests.push_back({std::string(url), body, 0});
        }
        log_request("POST", url, "closed");
        return MHD_NO;
    }
    Answer result = options.fixed_status != 0 ? Answer{options.fixed_status, ""}
                                              : store_device(server, url, body);
    {
        std::lock_guard lock(server.mutex);
        server.requests.push_back({std::string(url), body, result.status});
    }
    return answer(connection, "POST", url, result.status, result.text);
}

MHD_Result handle_request(void* cls, MHD_Connection* connection, const char* url_c,
                          const char* method_c, const char* /*version*/, const char* upload_data,
                          size_t* upload_data_size, void** context) {
    auto& server = *static_cast<Server*>(cls);
    if (*context == nullptr) {
        *context = new RequestContext;
        return MHD_YES;
    }
    auto& request = *static_cast<RequestContext*>(*context);
    if (*upload_data_size != 0) {
        request.body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    std::string_view url = url_c;
    std::string_view method = method_c;
    bool device_path = url == "/api/nodes" || url == "/api/devices";
    if (method == "POST" && device_path) {
        return handle_post(server, connection, url, request.body);
    }
    if (method == "GET" && (device_path || url == "/api/requests")) {
        DigestResult auth = check_auth(server, connection, method, url);
        if (auth != DigestResult::accepted) {
            return challenge(server, connection, method, url, auth == DigestResult::stale);
        }
        return answer(connection, method, url, MHD_HTTP_OK, list(server, url), "application/json");
    }
    return answer(connection, method, url, MHD_HTTP_NOT_FOUND, "not found\n");
}

void request_completed(void* /*cls*/, MHD_Connection* /*connection*/, void** context,
                       MHD_RequestTerminationCode /*code*/) {
    delete static_cast<RequestContext*>(*context);
    *context = nullptr;
}

bool parse_int(const char* text, long min, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= min && value <= max;
}

void usage() {
    errorf(
        "usage: netserver-sim --bind ADDR --port N --credentials FILE|- "
        "[--algorithm md5|sha256] [--capacity N] [--fixed-status CODE] [--no-challenge] "
        "[--delay-ms MS] [--close-without-answer] [--realm TEXT]");
}

/// Reads the command line into `options`; false (with a message) when it is wrong.
bool parse_arguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--no-challenge") {
            options.no_challenge = true;
            continue;
        }
        if (arg == "--close-without-answer") {
            options.close_without_answer = true;
            continue;
        }
        if (i + 1 >= argc) {
            errorf("option %s needs a value, or is unknown", argv[i]);
            return false;
        }
        const char* value = argv[++i];
        long number = 0;
        bool ok = true;
        if (arg == "--bind") {
            options.bind = value;
        } else if (arg == "--port") {
            ok = parse_int(value, 0, 65535, number);
            options.port = static_cast<int>(number);
        } else if (arg == "--credentials") {
            options.credentials_path = value;
        } else if (arg == "--algorithm") {
            ok = std::string_view(value) == "md5" || std::string_view(value) == "sha256";
            options.algorithm = std::string_view(value) == "sha256" ? DigestAlgorithm::sha256
                                                                    : DigestAlgorithm::md5;
        } else if (arg == "--capacity") {
            ok = parse_int(value, 0, 1L << 30, number);
            options.capacity = number;
        } else if (arg == "--fixed-status") {
            ok = parse_int(value, 100, 599, number);
            options.fixed_status = static_cast<int>(number);
        } else if (arg == "--delay-ms") {
            ok = parse_int(value, 0, 600000, number);
            options.delay_ms = static_cast<int>(number);
        } else if (arg == "--realm") {
            options.realm = value;
        } else {
            errorf("unknown option %s", argv[i - 1]);
            return false;
        }
        if (!ok) {
            errorf("bad value '%s' for %s", value, argv[i - 1]);
            return false;
        }
    }
    if (options.credentials_path.empty()) {
        errorf("--credentials FILE (or - for standard input) is required");
        return false;
    }
    return true;
}

/// Reads the user name (line 1) and password (line 2), each exactly as written.
bool read_credentials(Options& options) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (options.credentials_path != "-") {
        file.open(options.credentials_path, std::ios::binary);
        if (!file) {
            errorf("cannot open credentials file %s", options.credentials_path.c_str());
            return false;
        }
        in = &file;
    }
    if (!std::getline(*in, options.user) || !std::getline(*in, options.password)) {
        errorf("the credentials need two lines: the user name, then the password");
        return false;
    }
    return true;
}

/// Passes the HTTP library's own error messages on, except the one that
/// follows each connection closed on purpose without an answer.
void log_server_error(void* /*cls*/, const char* format, va_list arguments) {
    std::array<char, 512> message{};
    std::vsnprintf(message.data(), message.size(), format, arguments);
    std::string_view text = message.data();
    if (text.starts_with("Application reported internal error")) {
        return;
    }
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    errorf("%.*s", static_cast<int>(text.size()), text.data());
}

using DaemonPtr = std::unique_ptr<MHD_Daemon, decltype(&MHD_stop_daemon)>;

}  // namespace

int main(int argc, char** argv) {
    set_program_name("netserver-sim");
    Server server;
    if (!parse_arguments(argc, argv, server.options)) {
        usage();
        return 2;
    }
    if (!read_credentials(server.options)) {
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.options.port));
    if (inet_pton(AF_INET, server.options.bind.c_str(), &address.sin_addr) != 1) {
        errorf("--bind needs an IPv4 address, got '%s'", server.options.bind.c_str());
        return 2;
    }

    // SIGTERM and SIGINT are taken by sigwait below; the server's threads
    // inherit the blocked mask, so the signal always reaches this thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    server.auth.realm = server.options.realm;
    server.auth.user = server.options.user;
    server.auth.password = server.options.password;
    server.auth.algorithm = server.options.algorithm;
    DaemonPtr daemon(
        MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG, 0,
            nullptr, nullptr, &handle_request, &server, MHD_OPTION_EXTERNAL_LOGGER,
            &log_server_error, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
            MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr, MHD_OPTION_END),
        &MHD_stop_daemon);
    if (!daemon) {
        errorf("cannot listen on %s port %d", server.options.bind.c_str(), server.options.port);
        return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    std::printf("%u\n", info != nullptr ? static_cast<unsigned>(info->port) : 0U);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
