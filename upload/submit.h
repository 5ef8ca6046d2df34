// Delivery of one device to the network server's HTTP API: a POST with Digest
// authentication over one kept-alive connection for the whole run.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_settings.h"

/// What became of one request.
enum class SubmitOutcome {
    accepted,     ///< the final response was 204
    refused,      ///< the final response had any other status
    unreachable,  ///< no final response (refused, reset or closed connection, time limit)
    not_started,  ///< the HTTP client could not be set up; nothing was sent
};

/// One HTTP request that went out (SubmitSession::trace).
struct RequestTrace {
    std::string status_line;  ///< the final status line of its answer, without CRLF; "" for none
    long long ms = 0;         ///< from sending it to that line (or to giving up)
};

/// The outcome with what the user needs to hear about it.
struct SubmitResult {
    SubmitOutcome outcome = SubmitOutcome::not_started;
    long status = 0;    ///< the final HTTP status (accepted, refused)
    std::string error;  ///< why no final response came (unreachable), with libcurl's text
    std::string url;    ///< where the requests went
    std::vector<RequestTrace> requests;  ///< every request, with SubmitSession::trace
};

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

/// What libcurl's callbacks note about the requests of a run, so that a body
/// that went out without an answer is never sent once more.
///
/// With Digest authentication libcurl sends no body until the server has
/// challenged it: its first request is a probe without one. Once a challenge
/// came, every request carries the body. libcurl repeats a request by itself,
/// on a fresh connection, when a reused connection dies before any answer;
/// the request callback refuses such a repeat of a request with the body.
/// The progress callback gives a request up once its connection has received
/// nothing for the receive limit.
struct TransferState {
    bool challenged = false;      ///< a challenge came in this run
    bool body_out = false;        ///< the request on the wire carries the body
    long answer = 0;              ///< the final status answered to it; 0 for none yet
    bool resend_refused = false;  ///< a repeat of it was refused

    int socket = -1;               ///< the connection libcurl made last
    bool connecting = false;       ///< a connection is being made for the next request
    long long sent_at_ms = 0;      ///< when the request on the wire went out; 0 before
    long long received_at_ms = 0;  ///< when libcurl last handed on a header line or body bytes
    long receive_limit_ms = 0;     ///< nothing received for this long gives up; 0: never
    bool timed_out = false;        ///< it was given up so

    std::vector<RequestTrace>* trace = nullptr;  ///< where each request is noted; null: nowhere

    /// The server may hold the device: its body went out, and no 401 said
    /// that it was not taken.
    [[nodiscard]] bool body_at_risk() const { return body_out && answer != 401; }
};

/// The endpoint, the credentials and the one libcurl handle of a run. The
/// handle is made at the first submission and reused for every later one, so
/// the connection stays open and only the first request is challenged. Not
/// movable: libcurl keeps the addresses of the error buffer and of `transfer`.
struct SubmitSession {
    std::string host;
    int port = 0;
    /// Where the API paths are appended ("https://host/prefix/"); "" for
    /// http://host:port/. An https server's certificate is verified as libcurl
    /// does by default.
    std::string base_url;
    /// Each request's final status line and time go into SubmitResult::requests.
    bool trace = false;
    std::string user;
    std::string password;
    /// Seconds allowed for making a connection (0: libcurl's default, 300).
    long connect_timeout_s = gw_settings::connect_timeout_s;
    /// Seconds without a byte received after which a request is given up (0:
    /// no limit). A slow answer is waited for as long as bytes keep coming.
    long receive_timeout_s = gw_settings::receive_timeout_s;
    std::unique_ptr<CURL, CurlEasyDeleter> easy;
    std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    bool setup_failed = false;
    bool accepted_before = false;  ///< the server accepted a device of this run
    TransferState transfer;

    SubmitSession(std::string host_, int port_, std::string user_, std::string password_)
        : host(std::move(host_)),
          port(port_),
          user(std::move(user_)),
          password(std::move(password_)) {}
    SubmitSession(const SubmitSession&) = delete;
    SubmitSession& operator=(const SubmitSession&) = delete;
};

/// POSTs `body` unchanged, as "Content-Type: application/json", to
/// <base_url><path> with Digest authentication, without following
/// redirects, and judges the final response. Prints nothing: what the user
/// hears of any outcome is the caller's to say.
///  - The body goes out at most once without an answer: when the connection
///    dies after it went out and before any answer, the outcome is unreachable
///    and `error` says that the network server may have stored the device.
///    Digest's probe, which carries no body, may be repeated.
///  - No connection within connect_timeout_s, or nothing received for
///    receive_timeout_s: unreachable, and `error` says "timed out".
///  - A 401 after the server accepted a device of this run (it has been
///    restarted since and forgot the nonce) is answered once more, with the
///    new challenge, before the device is judged.
///  - The handle cannot be made: not_started.
SubmitResult submit_to_network_server(SubmitSession& session, std::string_view body,
                                      std::string_view path);
