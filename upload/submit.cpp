#include "submit.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>

#include "hex_digit.h"
#include "monotonic_clock.h"

namespace {

// libcurl's global state, set up once for the process and released at its end.
struct CurlGlobal {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    ~CurlGlobal() {
        if (rc == CURLE_OK) {
            curl_global_cleanup();
        }
    }
};

bool curl_global_ready() {
    static CurlGlobal global;
    return global.rc == CURLE_OK;
}

// The longest first line of an answer's body that a refusal shows.
constexpr std::size_t kReasonLength = 200;

// Keeps the first line of the body (a little more than is shown, to tell
// that it was cut), throws the rest away.
size_t keep_first_line(char* data, size_t size, size_t count, void* state) {
    auto& t = *static_cast<TransferState*>(state);
    t.received_at_ms = now_ms();
    const std::string_view bytes(data, size * count);
    if (!t.first_line_done) {
        const std::size_t newline = bytes.find('\n');
        const std::size_t room = kReasonLength + 4 - t.first_line.size();
        t.first_line.append(bytes.substr(0, std::min(newline, room)));
        t.first_line_done =
            newline != std::string_view::npos || t.first_line.size() > kReasonLength;
    }
    return size * count;
}

// The first line as the user reads it: without its CR, cut to kReasonLength
// bytes (not inside a UTF-8 sequence), with "..." where it was cut, control
// characters and the backslash written as escapes.
std::string shown_reason(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    bool cut = false;
    if (line.size() > kReasonLength) {
        std::size_t end = kReasonLength;
        while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0U) == 0x80U) {
            --end;
        }
        line.resize(end);
        cut = true;
    }
    std::string shown;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += hex_digit_char(byte >> 4U);
            shown += hex_digit_char(byte);
        } else if (c == '\\') {
            shown += "\\\\";
        } else {
            shown += c;
        }
    }
    return cut ? shown + "..." : shown;
}

// Whether the connection received more than the answers that libcurl handed
// on (libcurl throws away bytes that follow an answer in the same read).
bool received_more(const TransferState& t) {
    if (t.tls) {
        return false;  // TLS records are no answers that libcurl hands on
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    constexpr socklen_t needed =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    if (t.socket < 0 || t.bytes_uncounted ||
        ::getsockopt(t.socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < needed) {
        return false;
    }
    // The count takes in the server's FIN, once it came (the state CLOSE_WAIT).
    constexpr unsigned kCloseWait = 8;
    const auto fin = static_cast<long long>(info.tcpi_state == kCloseWait ? 1 : 0);
    return static_cast<long long>(info.tcpi_bytes_received) - fin > t.bytes_seen;
}

// Whether bytes wait on `socket`, read by no one: -1 when it is closed or
// cannot be looked at.
int bytes_waiting(int socket) {
    if (socket < 0) {
        return -1;
    }
    char byte = 0;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? 1 : n == 0 ? -1 : errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// Called for each new socket, before it connects.
int note_socket(void* state, curl_socket_t socket, curlsocktype /*purpose*/) {
    auto& t = *static_cast<TransferState*>(state);
    t.socket = socket;
    t.connecting = true;
    t.made_connection = true;
    t.accepted_on_connection = false;
    t.bytes_seen = 0;
    t.bytes_uncounted = false;
    return CURL_SOCKOPT_OK;
}

// Called for each socket libcurl closes.
int forget_socket(void* state, curl_socket_t socket) {
    auto& t = *static_cast<TransferState*>(state);
    if (socket == t.socket) {
        t.socket = -1;
    }
    return ::close(socket);
}

// Called by libcurl about twice a second while it waits, and more often while
// bytes flow: gives up a request once nothing has been received for the limit.
// libcurl hands on whole header lines only; the kernel knows when the
// connection last received a byte, also in the middle of a line.
int watch_idle(void* state, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
    auto& t = *static_cast<TransferState*>(state);
    if (t.connecting || t.sent_at_ms == 0 || t.receive_limit_ms <= 0 ||
        now_ms() - std::max(t.sent_at_ms, t.received_at_ms) < t.receive_limit_ms) {
        return 0;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    constexpr socklen_t needed =
        offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv;
    if (t.socket >= 0 && getsockopt(t.socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= needed &&
        info.tcpi_last_data_recv < static_cast<unsigned long>(t.receive_limit_ms)) {
        return 0;
    }
    t.timed_out = true;
    return 1;
}

// Called before each request goes out, on a new or a reused connection.
int before_request(void* state, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/,
                   int /*local_port*/) {
    auto& t = *static_cast<TransferState*>(state);
    const long long now = now_ms();
    if (!t.connecting && !t.tls && bytes_waiting(t.socket) > 0) {
        // Bytes on the reused connection before the request went out.
        t.stray_bytes = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (t.body_at_risk(now)) {
        // libcurl's own repeat of a request whose body got no answer.
        t.resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    // libcurl sends the body once the server has challenged, and also right
    // after its bodiless first request when the server answered that without
    // asking for credentials (a server that takes requests unauthenticated).
    const bool probe_answered = !t.body_out && t.answer >= 200 && t.answer != 401;
    if (t.body_out && t.answer == 401 && !t.last_stale) {
        // libcurl would answer a new challenge to a request with the body
        // with the nonce that the server has just refused.
        t.follow_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t.body_out = t.challenged || probe_answered;
    if (t.body_out && t.bodies_sent >= kMaxBodiesPerDevice) {
        t.bodies_capped = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t.bodies_sent += t.body_out ? 1 : 0;
    t.continued = false;
    t.answer = 0;
    t.connecting = false;
    t.sent_at_ms = now;
    if (t.trace != nullptr) {
        t.trace->push_back({{}, now});
    }
    return CURL_PREREQFUNC_OK;
}

// The final status line of the request on the wire, for the trace.
void note_final_status(TransferState& t, std::string_view line) {
    if (t.trace == nullptr || t.trace->empty() || !t.trace->back().status_line.empty()) {
        return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    t.trace->back().status_line = line;
    t.trace->back().ms = t.received_at_ms - t.trace->back().ms;
}

// Whether a Digest challenge says stale=true (the value quoted or not).
bool says_stale(std::string_view challenge) {
    std::string lower(challenge);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::erase_if(lower, [](char c) { return c == '"' || c == ' ' || c == '\t'; });
    const std::size_t at = lower.find("stale=true");
    return at != std::string::npos && (at == 0 || lower[at - 1] == ',' || lower[at - 1] == 't');
}

// Notes the final status of each answer and whether the server challenged:
// any challenge counts, so that no request that libcurl may have sent with the
// body is taken for a probe.
size_t note_header(char* data, size_t size, size_t count, void* state) {
    auto& t = *static_cast<TransferState*>(state);
    t.received_at_ms = now_ms();
    t.bytes_seen += static_cast<long long>(size * count);
    const std::string_view line(data, size * count);
    constexpr std::string_view challenge = "WWW-Authenticate:";
    constexpr std::string_view length = "Content-Length:";
    constexpr std::string_view chunked = "Transfer-Encoding:";
    if (line.size() > length.size() &&
        strncasecmp(line.data(), length.data(), length.size()) == 0) {
        // The body, which libcurl does not hand on when it answers a challenge.
        std::string_view digits = line.substr(length.size());
        while (!digits.empty() && digits.front() == ' ') {
            digits.remove_prefix(1);
        }
        long long body = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), body);
        t.bytes_seen += body;
    } else if (line.size() > chunked.size() &&
               strncasecmp(line.data(), chunked.data(), chunked.size()) == 0) {
        t.bytes_uncounted = true;  // the framing of the chunks is not handed on
    }
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 204 No Content": the status follows the first blank.
        long status = 0;
        const size_t blank = line.find(' ');
        if (blank != std::string_view::npos) {
            const std::string_view digits = line.substr(blank + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), status);
        }
        if (status >= 200) {
            t.answer = t.last_status = status;
            note_final_status(t, line);
            t.last_stale = false;
            t.first_line.clear();
            t.first_line_done = false;
        } else if (status == 100) {
            // An interim answer to a request that did not ask for one
            // answers another request.
            t.unasked_continue = t.unasked_continue || !t.expect_continue;
            t.continued = true;
        }
    } else if (line.size() >= challenge.size() &&
               strncasecmp(line.data(), challenge.data(), challenge.size()) == 0) {
        t.challenged = true;
        t.last_stale = says_stale(line.substr(challenge.size()));
        if (t.last_stale && ++t.stale_challenges > 1) {
            // libcurl would follow every stale challenge; a server that keeps
            // calling the nonce stale is refusing the device.
            t.stale_refused = true;
            return 0;
        }
    }
    return size * count;
}

// "Content-Type: application/json" and `expect`, as one list.
curl_slist* header_list(const char* expect) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_slist* both = list == nullptr ? nullptr : curl_slist_append(list, expect);
    if (both == nullptr) {
        curl_slist_free_all(list);
    }
    return both;
}

// Sets every option of the easy handle that stays the same for the run.
bool set_up_easy(SubmitSession& s) {
    CURL* e = s.easy.get();
    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_text.data()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    // The API is on the gateway itself: never through a proxy named in the environment.
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST)));
    set(curl_easy_setopt(e, CURLOPT_USERNAME, s.user.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PASSWORD, s.password.c_str()));
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_first_line));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, note_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, note_socket));
    set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, forget_socket));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, watch_idle));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    return ok;
}

// Makes the handles with every option that stays the same for the run.
bool set_up(SubmitSession& s) {
    if (!curl_global_ready()) {
        return false;
    }
    s.multi.reset(curl_multi_init());
    s.easy.reset(curl_easy_init());
    // An empty "Expect:" keeps libcurl from waiting for a 100 Continue.
    s.headers.reset(header_list("Expect:"));
    s.headers_continue.reset(header_list("Expect: 100-continue"));
    return s.multi && s.easy && s.headers && s.headers_continue && set_up_easy(s);
}

// The options of one request: where to and what.
bool set_request(SubmitSession& s, const std::string& url, std::string_view body) {
    CURL* e = s.easy.get();
    return curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
               CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s) == CURLE_OK;
}

// Closes the kept-alive connection: a new multi handle holds none.
bool drop_connection(SubmitSession& s) {
    s.multi.reset(curl_multi_init());
    s.transfer.socket = -1;
    s.transfer.accepted_on_connection = false;
    return static_cast<bool>(s.multi);
}

// Runs the transfer of the easy handle to its end, or until the stop check
// says to give up (then aborted: libcurl closes its connection).
CURLcode transfer(SubmitSession& s, bool& interrupted) {
    constexpr int kWaitMs = 200;
    CURLM* m = s.multi.get();
    CURL* e = s.easy.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode rc = CURLE_OK;
    while (true) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (const CURLMsg* message = curl_multi_info_read(m, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
                    rc = message->data.result;
                }
            }
            break;
        }
        // A stop signal also ends the wait at once, since it interrupts poll.
        if (s.stop != nullptr && s.stop()) {
            interrupted = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        const CURLMcode waited = curl_multi_poll(m, nullptr, 0, kWaitMs, nullptr);
        if (waited != CURLM_OK) {
            // A wait that failed is no stop: the line ends as one without an answer.
            (void)std::snprintf(s.error_text.data(), s.error_text.size(),
                                "cannot wait for an answer (libcurl multi code %d)",
                                static_cast<int>(waited));
            rc = CURLE_RECV_ERROR;
            break;
        }
        if (s.stop != nullptr && s.stop()) {
            interrupted = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    curl_multi_remove_handle(m, e);
    return rc;
}

// One request with the handle as set up for this body, and its judgement.
// Why no final response came, with libcurl's code `rc`.
SubmitResult unreachable(const SubmitSession& session, CURLcode rc) {
    const TransferState& t = session.transfer;
    SubmitResult result;
    result.outcome = SubmitOutcome::unreachable;
    if (t.resend_refused) {
        result.error = "the connection closed without an answer";
    } else if (t.timed_out) {
        result.error =
            "timed out: nothing received for " + std::to_string(session.receive_timeout_s) + " s";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        result.error =
            "timed out: no connection within " + std::to_string(session.connect_timeout_s) + " s";
    } else if (session.error_text[0] != '\0') {
        result.error = session.error_text.data();
    } else if (rc != CURLE_OK) {
        result.error = curl_easy_strerror(rc);
    } else {
        result.error = "no HTTP response";
    }
    result.may_be_stored = t.body_at_risk(now_ms());
    if (result.may_be_stored) {
        result.error =
            "no answer after the device was sent; the network server may have stored it: " +
            result.error;
    }
    return result;
}

// Clears what the callbacks note about one transfer, and picks its headers.
void start_transfer(SubmitSession& session) {
    session.error_text[0] = '\0';
    TransferState& t = session.transfer;
    t.body_out = false;
    t.answer = 0;
    t.resend_refused = false;
    t.follow_refused = false;
    t.stray_bytes = false;
    t.unasked_continue = false;
    t.first_line.clear();
    t.first_line_done = false;
    t.connecting = false;
    t.sent_at_ms = 0;
    t.received_at_ms = 0;
    t.receive_limit_ms = session.receive_timeout_s * 1000;
    t.timed_out = false;
    // Only a reused connection may close as the request arrives.
    const bool reuse = t.socket >= 0;
    const bool after_pause =
        session.answered_at_ms != 0 && now_ms() - session.answered_at_ms >= kContinueAfterIdleMs;
    t.expect_continue = session.ask_continue && reuse && (session.server_drops || after_pause);
    t.made_connection = false;
    curl_easy_setopt(session.easy.get(), CURLOPT_HTTPHEADER,
                     t.expect_continue ? session.headers_continue.get() : session.headers.get());
}

SubmitResult perform_once(SubmitSession& session) {
    SubmitResult result;
    CURL* e = session.easy.get();
    TransferState& t = session.transfer;
    const bool reuse = t.socket >= 0;
    start_transfer(session);
    bool interrupted = false;
    const CURLcode rc = transfer(session, interrupted);
    // A new connection although one was kept: the server closed that one.
    session.server_drops = session.server_drops || (reuse && t.made_connection);
    long status = 0;
    if (rc == CURLE_OK) {
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    }
    if (t.stray_bytes) {
        result.outcome = SubmitOutcome::previous_in_doubt;
        return result;
    }
    if (interrupted) {
        result.outcome = SubmitOutcome::interrupted;
        result.may_be_stored = t.body_at_risk(now_ms());
        return result;
    }
    if (t.stale_refused || t.bodies_capped || t.follow_refused) {
        result.outcome = SubmitOutcome::refused;
        result.status = t.last_status;
        result.kept_stale = t.stale_refused;
        result.reason = shown_reason(t.first_line);
        return result;
    }
    if (rc != CURLE_OK || status == 0) {
        return unreachable(session, rc);
    }
    session.answered_at_ms = now_ms();
    if (t.expect_continue && !t.continued && status == 204) {
        session.ask_continue = false;  // the server ignores "Expect: 100-continue"
    }
    result.status = status;
    result.outcome = status == 204 ? SubmitOutcome::accepted : SubmitOutcome::refused;
    if (received_more(t) || t.unasked_continue) {
        // Bytes came beside the answer: it may have been another request's.
        result.outcome = SubmitOutcome::in_doubt;
        result.may_be_stored = true;
        result.dropped_connection = true;
        // A refusal after a device accepted on this connection: the answers
        // may have slipped by one since that device.
        result.previous_in_doubt = status != 204 && t.accepted_on_connection;
        drop_connection(session);
        return result;
    }
    t.accepted_on_connection =
        t.accepted_on_connection || result.outcome == SubmitOutcome::accepted;
    if (result.outcome == SubmitOutcome::refused) {
        result.reason = shown_reason(t.first_line);
        result.before_device = !t.body_out;
    }
    return result;
}

// One transfer, with its requests noted when the session traces them. The
// requests of the transfers of one device add up.
SubmitResult perform(SubmitSession& session, std::vector<RequestTrace>& traced) {
    TransferState& t = session.transfer;
    std::vector<RequestTrace> requests;
    t.trace = session.trace ? &requests : nullptr;
    SubmitResult result = perform_once(session);
    t.trace = nullptr;
    const long long done = now_ms();
    for (RequestTrace& r : requests) {
        r.ms = r.status_line.empty() ? done - r.ms : r.ms;
    }
    traced.insert(traced.end(), requests.begin(), requests.end());
    return result;
}

}  // namespace

SubmitResult submit_to_network_server(SubmitSession& session, std::string_view body,
                                      std::string_view path) {
    if (!session.easy && !session.setup_failed && !set_up(session)) {
        session.easy.reset();
        session.setup_failed = true;
    }
    if (session.setup_failed) {
        return {};
    }
    const std::string url = (session.base_url.empty() ? "http://" + session.host + ":" +
                                                            std::to_string(session.port) + "/"
                                                      : session.base_url) +
                            std::string(path);
    if (!set_request(session, url, body)) {
        return {};
    }
    TransferState& t = session.transfer;
    // Over TLS the socket carries records of the session beside the answers:
    // its byte counts cannot tell bytes outside an answer.
    t.tls = url.starts_with("https:");
    std::vector<RequestTrace> traced;
    t.bodies_sent = 0;
    t.bodies_capped = false;
    t.stale_challenges = 0;
    t.stale_refused = false;
    t.last_status = 0;
    bool dropped = false;
    SubmitResult result;
    result.outcome = !t.tls && bytes_waiting(t.socket) > 0 ? SubmitOutcome::previous_in_doubt
                                                           : SubmitOutcome::not_started;
    if (result.outcome != SubmitOutcome::previous_in_doubt) {
        result = perform(session, traced);
    }
    if (result.outcome == SubmitOutcome::previous_in_doubt) {
        // Bytes that answer no request: the connection cannot be trusted.
        // They may be the answer to the last device, when it was accepted;
        // otherwise the request goes out on a new connection.
        dropped = true;
        const bool in_doubt = t.accepted_on_connection;
        if (!drop_connection(session)) {
            return {};
        }
        if (in_doubt) {
            result.dropped_connection = true;
            result.url = url;
            result.requests = std::move(traced);
            return result;
        }
        result = perform(session, traced);
    }
    // The reused connection died before "100 Continue": the body was not
    // sent, and goes out on a new connection (libcurl repeats such a request
    // by itself only a few times in the life of a handle).
    if (result.outcome == SubmitOutcome::unreachable && !result.may_be_stored &&
        t.expect_continue && !t.timed_out && t.received_at_ms == 0) {
        if (!drop_connection(session)) {
            return {};
        }
        result = perform(session, traced);
    }
    // A network server restarted since it accepted a device of this run no
    // longer knows the nonce and challenges afresh without calling it stale.
    // A 401 says that the device was not taken: the handle's Digest state is
    // cleared, and one more request is challenged and answered afresh.
    if (result.outcome == SubmitOutcome::refused && result.status == 401 && !result.kept_stale &&
        session.accepted_before) {
        curl_easy_reset(session.easy.get());
        t.challenged = false;
        if (!set_up_easy(session) || !set_request(session, url, body)) {
            return {};
        }
        result = perform(session, traced);
    }
    session.accepted_before = session.accepted_before || result.outcome == SubmitOutcome::accepted;
    result.dropped_connection = result.dropped_connection || dropped;
    result.url = url;
    result.requests = std::move(traced);
    return result;
}

bool last_answer_in_doubt(SubmitSession& session) {
    TransferState& t = session.transfer;
    if (t.socket < 0 || !t.accepted_on_connection || t.tls) {
        return false;
    }
    // Our end of the connection is closed first: the server then closes its
    // end after whatever it still had to send, so that a late answer is
    // seen. A server that keeps its end open is waited for at most a while.
    constexpr int kDrainMs = 1000;
    bool more = received_more(t);
    ::shutdown(t.socket, SHUT_WR);
    const long long until = now_ms() + kDrainMs;
    for (long long now = now_ms(); now < until; now = now_ms()) {
        pollfd wait{t.socket, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(until - now)) <= 0) {
            break;
        }
        std::array<char, 512> buffer{};
        const ssize_t n = ::recv(t.socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
            break;
        }
        more = more || n > 0;
    }
    drop_connection(session);
    return more;
}
