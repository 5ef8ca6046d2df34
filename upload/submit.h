// Delivery of one device to the network server's HTTP API: a POST with Digest
// authentication over one kept-alive connection for the whole run.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "gateway_settings.h"

/// What became of one request.
enum class SubmitOutcome {
    accepted,     ///< the final response was 204
    refused,      ///< the final response had any other status
    unreachable,  ///< no final response (refused, reset or closed connection, time limit)
    interrupted,  ///< the session's stop check said to give up; the request was aborted
    /// Nothing was sent: the connection held bytes that came after the answer
    /// counted for the last device accepted on it (and the refusals since), so
    /// that answer may not have been its own.
    previous_in_doubt,
    /// The answer came with bytes beside it that answer no request: it may
    /// have been another request's, and the device may or may not be stored.
    in_doubt,
    not_started,  ///< the HTTP client could not be set up; nothing was sent
};

/// The outcome with what the user needs to hear about it.
struct SubmitResult {
    SubmitOutcome outcome = SubmitOutcome::not_started;
    long status = 0;     ///< the final HTTP status (accepted, refused)
    std::string error;   ///< why no final response came (unreachable), with libcurl's text
    std::string reason;  ///< refused: the first line of the answer's body, cut and escaped
    /// refused: the answer came to libcurl's first request, which carries no
    /// body; the device was never sent.
    bool before_device = false;
    bool kept_stale = false;  ///< refused: the server called the nonce stale a second time
    /// unreachable, interrupted: the body went out and no answer said that it
    /// was not taken.
    bool may_be_stored = false;
    /// A kept-alive connection held bytes outside any answer and was dropped
    /// before this request (which then went out on a new one, if at all).
    bool dropped_connection = false;
    /// in_doubt: a device accepted earlier on the same connection may have
    /// been answered by bytes that were not its own answer either.
    bool previous_in_doubt = false;
};

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

/// How long libcurl waits for "100 Continue" before it sends the body anyway.
inline constexpr long kContinueWaitMs = 1000;
/// After a pause this long, a reused connection may be closing: see TransferState.
inline constexpr long long kContinueAfterIdleMs = 1000;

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
///
/// Once the server has closed a kept-alive connection without saying so, or
/// after a pause of kContinueAfterIdleMs, a request on a reused connection
/// asks for "100 Continue" before its body: a server that closes the
/// connection just as the request arrives then closes it before the body
/// went out, and the repeat on a new connection is safe. (Asking always would
/// cost every request a round trip.) A server that answers such a request
/// with 204 without the interim answer ignores the header, and later requests
/// go without it.
struct TransferState {
    bool challenged = false;       ///< a challenge came in this run
    bool body_out = false;         ///< the request on the wire carries the body
    bool expect_continue = false;  ///< it asked for "100 Continue" before its body
    bool continued = false;        ///< and the server said so
    long answer = 0;               ///< the final status answered to it; 0 for none yet
    long last_status = 0;          ///< the last final status of this submission
    bool resend_refused = false;   ///< a repeat of it was refused
    int bodies_sent = 0;           ///< requests of this submission that carried the body
    bool bodies_capped = false;    ///< one more was refused (kMaxBodiesPerDevice)
    int stale_challenges = 0;      ///< challenges of this submission that said stale=true
    bool stale_refused = false;    ///< the second one ended the submission
    bool last_stale = false;       ///< the last challenge said stale=true
    /// libcurl's answer to a new challenge that refused a request with the
    /// body was refused: it would carry the refused nonce.
    bool follow_refused = false;
    bool unasked_continue = false;  ///< a "100 Continue" came that this request did not ask for
    /// Bytes waited on the reused connection as the request was to go out.
    bool stray_bytes = false;
    bool accepted_on_connection = false;  ///< a device was accepted on the present connection
    long long bytes_seen = 0;  ///< of answers on the present connection: heads and Content-Length
    bool bytes_uncounted = false;  ///< an answer in chunks came on it: bytes_seen is not known
    std::string first_line;        ///< of the answer's body, up to its first newline
    bool first_line_done = false;  ///< a newline ended it, or it reached its bound

    int socket = -1;               ///< the connection libcurl made last; -1 once closed
    bool made_connection = false;  ///< libcurl made a new connection in this transfer
    bool connecting = false;       ///< a connection is being made for the next request
    long long sent_at_ms = 0;      ///< when the request on the wire went out; 0 before
    long long received_at_ms = 0;  ///< when libcurl last handed on a header line or body bytes
    long receive_limit_ms = 0;     ///< nothing received for this long gives up; 0: never
    bool timed_out = false;        ///< it was given up so

    /// The server may hold the device: its body went out (or may have: the
    /// wait for "100 Continue" is over), and no 401 said that it was not taken.
    [[nodiscard]] bool body_at_risk(long long now_ms) const {
        const bool held_back =
            expect_continue && !continued && now_ms - sent_at_ms < kContinueWaitMs;
        return body_out && !held_back && answer != 401;
    }
};

/// At most this many requests carry one device's body: the challenged one
/// and one more (a stale nonce, or a server restarted since the run began).
inline constexpr int kMaxBodiesPerDevice = 2;

/// The endpoint, the credentials and the one libcurl handle of a run. The
/// handle is made at the first submission and reused for every later one, so
/// the connection stays open and only the first request is challenged. Not
/// movable: libcurl keeps the addresses of the error buffer and of `transfer`.
struct SubmitSession {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    /// Seconds allowed for making a connection (0: libcurl's default, 300).
    long connect_timeout_s = gw_settings::connect_timeout_s;
    /// Seconds without a byte received after which a request is given up (0:
    /// no limit). A slow answer is waited for as long as bytes keep coming.
    long receive_timeout_s = gw_settings::receive_timeout_s;
    /// Asked while a request is in flight (at least every 200 ms): true aborts
    /// it, and the outcome is interrupted. None: never.
    bool (*stop)() = nullptr;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi;  ///< holds the kept-alive connection
    std::unique_ptr<CURL, CurlEasyDeleter> easy;
    std::unique_ptr<curl_slist, CurlSlistDeleter> headers;           ///< on a new connection
    std::unique_ptr<curl_slist, CurlSlistDeleter> headers_continue;  ///< on a reused one
    bool ask_continue = true;      ///< false once the server ignored "Expect: 100-continue"
    bool server_drops = false;     ///< the server closed a kept-alive connection without saying so
    long long answered_at_ms = 0;  ///< when the last answer of the run came; 0: none yet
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
/// http://<host>:<port>/<path> with Digest authentication, without following
/// redirects, and judges the final response. Prints nothing: what the user
/// hears of any outcome is the caller's to say.
///  - The body goes out at most once without an answer: when the connection
///    dies after it went out and before any answer, the outcome is unreachable
///    and `may_be_stored` is set. Digest's probe, which carries no body, and a
///    request whose body was held back for "100 Continue", may be repeated.
///  - The body goes out at most kMaxBodiesPerDevice times in all: a stale
///    nonce is followed once, and a second stale=true refuses the device
///    (`kept_stale`).
///  - No connection within connect_timeout_s, or nothing received for
///    receive_timeout_s: unreachable, and `error` says "timed out".
///  - A 401 after the server accepted a device of this run (it has been
///    restarted since and forgot the nonce) is answered once more, with the
///    new challenge, before the device is judged.
///  - Bytes waiting on the kept-alive connection before the request goes out
///    belong to no request: the connection is dropped (`dropped_connection`).
///    When a device was accepted on it, its answer may have been such bytes,
///    and nothing is sent: previous_in_doubt. A 204 with more bytes beyond it
///    is in_doubt.
///  - The stop check says to give up: interrupted, within about 200 ms.
///  - The handle cannot be made: not_started.
SubmitResult submit_to_network_server(SubmitSession& session, std::string_view body,
                                      std::string_view path);

/// Looks once more, when no more requests will follow, for bytes on the
/// kept-alive connection after the last answer: closes the connection
/// (waiting up to a second for the server to close its end) and says true
/// when a device was accepted on it and such bytes came, so that an answer
/// counted may not have been its own.
bool last_answer_in_doubt(SubmitSession& session);
