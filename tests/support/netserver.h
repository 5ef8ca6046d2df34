// Starts the network-server stand-in (netserver-sim) for a test and talks to it.
#pragma once

#include <memory>
#include <string>

#include "process.h"
#include "scratch_dir.h"

struct NetServerOptions {
    std::string user = "admin";
    std::string password = "secret";
    int port = 0;  ///< 0: the stand-in picks a free one
    std::string bind = "127.0.0.1";
    int capacity = -1;                  ///< devices per table before 500; -1 unlimited
    int fixed_status = 0;               ///< answer every POST with this status (after auth)
    bool no_challenge = false;          ///< answer POSTs without asking for credentials
    int delay_ms = 0;                   ///< wait this long before each POST answer
    bool close_without_answer = false;  ///< close POST connections without any answer
    std::string algorithm = "md5";      ///< Digest algorithm: md5 or sha256
    std::string tls_cert{};             ///< with tls_key: HTTPS with these PEM files
    std::string tls_key{};
};

/// One running stand-in; stopped by the destructor.
class NetServer {
public:
    /// Starts the stand-in; "" on success, else what went wrong.
    std::string start(const NetServerOptions& options = {});
    [[nodiscard]] int port() const { return port_; }
    /// The request log it has written so far (one line per request).
    [[nodiscard]] std::string log() const;
    /// GETs `path` ("/api/nodes", "/api/devices", "/api/requests") with Digest
    /// and returns the body; "" (and `ok` false) on failure.
    std::string get(const std::string& path, bool* ok = nullptr) const;
    void stop() { process_.stop(); }

private:
    NetServerOptions options_;
    std::unique_ptr<ScratchDir> dir_;
    BackgroundProcess process_;
    int port_ = 0;
};
