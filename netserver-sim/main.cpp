// netserver-sim: a small stand-in for the gateway's network server, for the
// demo, the tests and the benchmark. It serves the device API over HTTP with
// Digest authentication, keeps the devices in memory, logs one line per
// request on standard error and can be told to misbehave in set ways.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "device_store.h"
#include "digest_auth.h"
#include "gateway_settings.h"
#include "handles.h"
#include "messages.h"
#include "sim_options.h"

namespace {

// The stand-in: its settings, the Digest state and the devices, shared by
// the connection threads.
struct Server {
    SimOptions options;
    DigestAuth auth;
    DeviceStore store;
};

/// The bytes of one request, gathered across the handler's calls.
struct RequestContext {
    std::string body;
};

void log_request(std::string_view method, std::string_view url, std::string_view outcome) {
    (void)std::fprintf(stderr, "%.*s %.*s %.*s\n", static_cast<int>(method.size()), method.data(),
                       static_cast<int>(url.size()), url.data(), static_cast<int>(outcome.size()),
                       outcome.data());
    (void)std::fflush(stderr);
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
    const SimOptions& options = server.options;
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
        record_request(server.store, url, body, 0);
        log_request("POST", url, "closed");
        return MHD_NO;
    }
    StoreAnswer result = options.fixed_status != 0 ? StoreAnswer{options.fixed_status, ""}
                                                   : store_device(server.store, url, body);
    record_request(server.store, url, body, result.status);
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
    bool device_path = is_device_path(url);
    if (method == "POST" && device_path) {
        return handle_post(server, connection, url, request.body);
    }
    if (method == "GET" && (device_path || url == kRequestsPath)) {
        DigestResult auth = check_auth(server, connection, method, url);
        if (auth != DigestResult::accepted) {
            return challenge(server, connection, method, url, auth == DigestResult::stale);
        }
        return answer(connection, method, url, MHD_HTTP_OK, list_json(server.store, url),
                      "application/json");
    }
    return answer(connection, method, url, MHD_HTTP_NOT_FOUND, "not found\n");
}

void request_completed(void* /*cls*/, MHD_Connection* /*connection*/, void** context,
                       MHD_RequestTerminationCode /*code*/) {
    delete static_cast<RequestContext*>(*context);
    *context = nullptr;
}

// What the HTTP library says after each connection closed on purpose
// without an answer.
constexpr std::string_view kAnswerlessCloseMessage = "Application reported internal error";

/// Passes the HTTP library's own error messages on, except the one that
/// follows each connection closed on purpose without an answer.
void log_server_error(void* /*cls*/, const char* format, va_list arguments) {
    std::array<char, 512> message{};
    (void)std::vsnprintf(message.data(), message.size(), format, arguments);
    std::string_view text = message.data();
    if (text.starts_with(kAnswerlessCloseMessage)) {
        return;
    }
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    errorf("%.*s", static_cast<int>(text.size()), text.data());
}

using DaemonPtr = std::unique_ptr<MHD_Daemon, decltype(&MHD_stop_daemon)>;

// Opens the API's listening socket on `address`; an empty owner, with a
// message that says why, when it cannot. A port in use is told apart from
// the other causes (an address not of this machine, a port below 1024).
UniqueFd open_listener(const sockaddr_in& address, const SimOptions& options) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        errorf("cannot make the listening socket (%s)", std::strerror(errno));
        return listener;
    }
    // A restart may take the port while connections of the last run are
    // still in TIME_WAIT; a port that another program listens on stays refused.
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EADDRINUSE) {
            errorf("port %d is in use (%s)", options.port, std::strerror(errno));
        } else {
            errorf("cannot listen on %s port %d (%s)", options.bind.c_str(), options.port,
                   std::strerror(errno));
        }
        listener.reset();
        return listener;
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        errorf("cannot listen on %s port %d (%s)", options.bind.c_str(), options.port,
               std::strerror(errno));
        listener.reset();
    }
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    set_program_name("netserver-sim");
    const ParsedSimOptions parsed = parse_sim_options(argc, argv);
    if (const auto status =
            answer_command_line(parsed.action, parsed.error,
                                {.help = sim_help_text(), .version = gw_settings::version})) {
        return *status;
    }
    Server server;
    server.options = parsed.options;
    if (const std::string problem = read_sim_credentials(server.options); !problem.empty()) {
        errorf("%s", problem.c_str());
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
    (void)signal(SIGPIPE, SIG_IGN);

    server.auth.realm = server.options.realm;
    server.auth.user = server.options.user;
    server.auth.password = server.options.password;
    server.auth.algorithm = server.options.algorithm;
    server.store.capacity = server.options.capacity;
    UniqueFd listener = open_listener(address, server.options);
    if (listener.get() < 0) {
        return 1;
    }
    // The daemon owns the socket from here on: it closes it when it stops
    // (and when it fails to start; the program ends then anyway).
    DaemonPtr daemon(
        MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG, 0,
            nullptr, nullptr, &handle_request, &server, MHD_OPTION_EXTERNAL_LOGGER,
            &log_server_error, nullptr, MHD_OPTION_LISTEN_SOCKET, listener.release(),
            MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr, MHD_OPTION_END),
        &MHD_stop_daemon);
    if (!daemon) {
        errorf("cannot listen on %s port %d", server.options.bind.c_str(), server.options.port);
        return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    std::printf("%u\n", info != nullptr ? static_cast<unsigned>(info->port) : 0U);
    (void)std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
