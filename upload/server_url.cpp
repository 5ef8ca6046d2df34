/*
 * Turns the address the operator gives into a checked base URL that API paths can be appended to,
 * and picks the path out of a URL for messages. api_base_url lets libcurl parse the text and reads
 * each component back through part(), which hands over ownership so that early returns free
 * everything. A refusal returns an empty string and puts the reason in `error`, which success
 * leaves untouched.
 */
#include "server_url.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// The part, or null when the URL has none.
CurlText part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK) {
        return {};
    }
    return CurlText(text);
}

}  // namespace

std::string api_base_url(std::string_view url, std::string& error) {
    const std::string text(url);
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
        error = "the URL must begin with http:// or https://";
        return {};
    }
    const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) {
        error = "out of memory";
        return {};
    }
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
        rc != CURLUE_OK) {
        error = curl_url_strerror(rc);
        return {};
    }
    if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) ||
        part(u.get(), CURLUPART_OPTIONS)) {
        error = "a user name or password may not be in the URL: they come from the settings file";
        return {};
    }
    if (part(u.get(), CURLUPART_QUERY) || part(u.get(), CURLUPART_FRAGMENT)) {
        error = "the URL may not have a query or a fragment";
        return {};
    }
    const CurlText host = part(u.get(), CURLUPART_HOST);
    if (!host || *host.get() == '\0') {
        error = "the URL has no host";
        return {};
    }
    const CurlText full = part(u.get(), CURLUPART_URL);
    if (!full) {
        error = "out of memory";
        return {};
    }
    std::string base = full.get();
    if (!base.ends_with('/')) {
        base += '/';
    }
    return base;
}

std::string default_api_base_url(const std::string& host, int port) {
    return "http://" + host + ":" + std::to_string(port) + "/";
}

std::string_view url_path(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}
