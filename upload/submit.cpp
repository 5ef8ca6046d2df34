#include "submit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstddef>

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

size_t discard_body(char* /*data*/, size_t size, size_t count, void* state) {
    static_cast<TransferState*>(state)->received_at_ms = now_ms();
    return size * count;
}

// Called for each new socket, before it connects.
int note_socket(void* state, curl_socket_t socket, curlsocktype /*purpose*/) {
    auto& t = *static_cast<TransferState*>(state);
    t.socket = socket;
    t.connecting = true;
    return CURL_SOCKOPT_OK;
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
    if (t.body_at_risk()) {
        // libcurl's own repeat of a request whose body got no answer.
        t.resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    // libcurl sends the body once the server has challenged, and also right
    // after its bodiless first request when the server answered that without
    // asking for credentials (a server that takes requests unauthenticated).
    const bool probe_answered = !t.body_out && t.answer >= 200 && t.answer != 401;
    t.body_out = t.challenged || probe_answered;
    t.answer = 0;
    t.connecting = false;
    t.sent_at_ms = now_ms();
    return CURL_PREREQFUNC_OK;
}

// Notes the final status of each answer and whether the server challenged:
// any challenge counts, so that no request that libcurl may have sent with the
// body is taken for a probe.
size_t note_header(char* data, size_t size, size_t count, void* state) {
    auto& t = *static_cast<TransferState*>(state);
    t.received_at_ms = now_ms();
    const std::string_view line(data, size * count);
    constexpr std::string_view challenge = "WWW-Authenticate:";
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 204 No Content": the status follows the first blank.
        long status = 0;
        const size_t blank = line.find(' ');
        if (blank != std::string_view::npos) {
            const std::string_view digits = line.substr(blank + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), status);
        }
        if (status >= 200) {
            t.answer = status;
        }
    } else if (line.size() >= challenge.size() &&
               strncasecmp(line.data(), challenge.data(), challenge.size()) == 0) {
        t.challenged = true;
    }
    return size * count;
}

// Makes the handle with every option that stays the same for the run.
bool set_up(SubmitSession& s) {
    if (!curl_global_ready()) {
        return false;
    }
    s.easy.reset(curl_easy_init());
    if (!s.easy) {
        return false;
    }
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (list == nullptr) {
        return false;
    }
    s.headers.reset(list);
    // An empty "Expect:" keeps libcurl from waiting for a 100 Continue.
    list = curl_slist_append(s.headers.get(), "Expect:");
    if (list == nullptr) {
        return false;
    }
    CURL* e = s.easy.get();
    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_text.data()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    // The API is on the gateway itself: never through a proxy named in the environment.
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST)));
    set(curl_easy_setopt(e, CURLOPT_USERNAME, s.user.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PASSWORD, s.password.c_str()));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers.get()));
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, note_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, note_socket));
    set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, watch_idle));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    return ok;
}

// One request with the handle as set up for this body, and its judgement.
SubmitResult perform(SubmitSession& session) {
    SubmitResult result;
    CURL* e = session.easy.get();
    session.error_text[0] = '\0';
    TransferState& t = session.transfer;
    t.body_out = false;
    t.answer = 0;
    t.resend_refused = false;
    t.connecting = false;
    t.sent_at_ms = 0;
    t.received_at_ms = 0;
    t.receive_limit_ms = session.receive_timeout_s * 1000;
    t.timed_out = false;
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    if (rc == CURLE_OK) {
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    }
    if (rc != CURLE_OK || status == 0) {
        result.outcome = SubmitOutcome::unreachable;
        if (t.resend_refused) {
            result.error = "the connection closed without an answer";
        } else if (t.timed_out) {
            result.error = "timed out: nothing received for " +
                           std::to_string(session.receive_timeout_s) + " s";
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            result.error = "timed out: no connection within " +
                           std::to_string(session.connect_timeout_s) + " s";
        } else if (session.error_text[0] != '\0') {
            result.error = session.error_text.data();
        } else if (rc != CURLE_OK) {
            result.error = curl_easy_strerror(rc);
        } else {
            result.error = "no HTTP response";
        }
        if (t.body_at_risk()) {
            result.error =
                "no answer after the device was sent; the network server may have "
                "stored it: " +
                result.error;
        }
        return result;
    }
    result.status = status;
    result.outcome = status == 204 ? SubmitOutcome::accepted : SubmitOutcome::refused;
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
    CURL* e = session.easy.get();
    const std::string url =
        "http://" + session.host + ":" + std::to_string(session.port) + "/" + std::string(path);
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, session.connect_timeout_s) == CURLE_OK;
    if (!ok) {
        return {};
    }
    SubmitResult result = perform(session);
    // A network server restarted since it accepted a device of this run no
    // longer knows the nonce and challenges afresh without calling it stale:
    // libcurl takes that for a refusal but keeps the new nonce. A 401 says that
    // the device was not taken, so one more request answers the challenge.
    if (result.outcome == SubmitOutcome::refused && result.status == 401 &&
        session.accepted_before) {
        result = perform(session);
    }
    session.accepted_before = session.accepted_before || result.outcome == SubmitOutcome::accepted;
    return result;
}
