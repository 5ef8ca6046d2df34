#include "netserver.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "namespace.h"
#include "test_paths.h"

std::string NetServer::start(const NetServerOptions& options) {
    options_ = options;
    dir_ = std::make_unique<ScratchDir>();
    if (dir_->path().empty()) {
        return "cannot make a scratch folder";
    }
    std::vector<std::string> argv = {build_path(test_paths::netserver_sim),
                                     "--bind",
                                     options.bind,
                                     "--port",
                                     std::to_string(options.port),
                                     "--credentials",
                                     "-",
                                     "--algorithm",
                                     options.algorithm};
    // Zero is passed on as a real limit; only a negative capacity leaves the flag out.
    if (options.capacity >= 0) {
        argv.insert(argv.end(), {"--capacity", std::to_string(options.capacity)});
    }
    if (options.fixed_status != 0) {
        argv.insert(argv.end(), {"--fixed-status", std::to_string(options.fixed_status)});
    }
    if (options.no_challenge) {
        argv.emplace_back("--no-challenge");
    }
    if (options.delay_ms > 0) {
        argv.insert(argv.end(), {"--delay-ms", std::to_string(options.delay_ms)});
    }
    if (options.close_without_answer) {
        argv.emplace_back("--close-without-answer");
    }
    if (!process_.start(argv, dir_->file("log"), options.user + "\n" + options.password + "\n")) {
        return "cannot start " + std::string(test_paths::netserver_sim);
    }
    std::string line;
    if (!process_.read_line(line, 60000)) {
        return "the stand-in printed no port; its log: " + log();
    }
    // The whole line must be a number: "8080" gives port 8080, while "8080x" stops before the x
    // and is reported as an error.
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port_);
    return error == std::errc() && end == line.data() + line.size() && port_ > 0
               ? ""
               : "the stand-in printed '" + line + "' instead of a port";
}

std::string NetServer::log() const {
    // Before start() there is no scratch folder, hence no log to read.
    return dir_ ? read_file(dir_->file("log")) : "";
}

std::string NetServer::get(const std::string& path, bool* ok) const {
    std::string body;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                     &curl_easy_cleanup);
    CURL* curl = handle.get();
    if (curl == nullptr) {
        if (ok != nullptr) {
            *ok = false;
        }
        return body;
    }
    std::string url = "http://" + options_.bind + ":" + std::to_string(port_) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(curl, CURLOPT_USERNAME, options_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, options_.password.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt() needs. Returning fewer bytes than were handed over would make libcurl
    // abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
            static_cast<std::string*>(sink)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl gives CURLE_OK for a 404 as well, so the status is checked too.
    if (ok != nullptr) {
        *ok = rc == CURLE_OK && status == 200;
    }
    return body;
}
