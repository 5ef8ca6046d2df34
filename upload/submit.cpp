#include "submit.h"

#include <strings.h>

#include <charconv>
#include <cstdio>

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

size_t discard_body(char* /*data*/, size_t size, size_t count, void* /*unused*/) {
    return size * count;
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
    t.body_out = t.challenged;
    t.answer = 0;
    return CURL_PREREQFUNC_OK;
}

// Notes the final status of each answer and whether the server challenged:
// any challenge counts, so that no request that libcurl may have sent with the
// body is taken for a probe.
size_t note_header(char* data, size_t size, size_t count, void* state) {
    auto& t = *static_cast<TransferState*>(state);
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
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &s.transfer));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, note_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &s.transfer));
    return ok;
}

}  // namespace

SubmitResult submit_to_network_server(SubmitSession& session, std::string_view body,
                                      std::string_view path) {
    SubmitResult result;
    if (!session.easy && !session.setup_failed && !set_up(session)) {
        session.easy.reset();
        session.setup_failed = true;
    }
    if (session.setup_failed) {
        std::fputs("Failed to run command\n", stdout);
        std::fflush(stdout);
        return result;
    }
    CURL* e = session.easy.get();
    const std::string url =
        "http://" + session.host + ":" + std::to_string(session.port) + "/" + std::string(path);
    session.error_text[0] = '\0';
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    if (!ok) {
        std::fputs("Failed to run command\n", stdout);
        std::fflush(stdout);
        return result;
    }
    TransferState& t = session.transfer;
    t.body_out = false;
    t.answer = 0;
    t.resend_refused = false;
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    if (rc == CURLE_OK) {
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    }
    if (rc != CURLE_OK || status == 0) {
        result.outcome = SubmitOutcome::unreachable;
        if (t.resend_refused) {
            result.error = "the connection closed without an answer";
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
