// Server side of HTTP Digest authentication (qop "auth", MD5 or SHA-256) for
// the network-server stand-in.
//
// Nonces are issued by the server and are valid for any path of the API, so a
// client that keeps its nonce pays the challenge once for a whole run. Each
// reuse must carry a higher nonce count than the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

enum class DigestAlgorithm { md5, sha256 };

enum class DigestResult {
    accepted,
    refused,  ///< no or malformed credentials, wrong user, realm or password
    stale,    ///< right credentials with an unknown, expired or replayed nonce
};

/// The parameters of one Authorization header, quoted strings unescaped.
struct DigestCredentials {
    std::string username, realm, nonce, uri, response, algorithm, qop, nc, cnonce;
};

/// Parses `Digest k=v, k="v", ...`; false when it is not a Digest header.
bool parse_digest_header(std::string_view header, DigestCredentials& credentials);

/// Lower-case hex of the algorithm's hash of `text`.
std::string digest_hash(DigestAlgorithm algorithm, std::string_view text);

struct NonceState {
    std::chrono::steady_clock::time_point issued;
    uint64_t last_nc = 0;  ///< the highest nonce count seen with it
};

/// What the server needs to challenge and check clients.
struct DigestAuth {
    std::string realm, user, password;
    DigestAlgorithm algorithm = DigestAlgorithm::md5;
    std::mutex mutex;  ///< guards what follows
    std::random_device random;
    std::unordered_map<std::string, NonceState> nonces;
    std::deque<std::string> nonce_order;  ///< oldest first, for eviction
};

/// The WWW-Authenticate value of a new challenge with a fresh nonce.
std::string digest_challenge(DigestAuth& auth, bool stale);

/// Checks the Authorization header (nullptr when absent) of a request.
DigestResult digest_check(DigestAuth& auth, const char* header, std::string_view method,
                          std::string_view url);
