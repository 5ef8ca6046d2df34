/*
 * Does the server side of HTTP Digest authentication: it issues challenges and checks the
 * credentials that come back. digest_challenge makes a nonce and remembers it in the DigestAuth;
 * digest_check parses the header, compares the fields, recomputes the response hash and only then
 * looks the nonce up. A wrong response is therefore refused, while a right one whose nonce is
 * unknown, too old or used with a count that did not grow is stale. The random generator, the
 * nonce map and the queue of their order are used under auth.mutex; hashing happens outside it.
 */
#include "digest_auth.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <array>
#include <cstdlib>

#include "hex_digit.h"

namespace {

// Beyond this many, digest_challenge forgets the oldest nonce, and a client that still uses it is
// answered with stale.
constexpr size_t kMaxNonces = 4096;
constexpr std::chrono::hours kNonceLifetime{1};

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// Escapes quotes and backslashes so that a realm containing them cannot end the header's quoted
// string early; read_value undoes the same escaping.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

const char* algorithm_name(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::sha256 ? "SHA-256" : "MD5";
}

/// The nonce count: exactly 8 hex digits; 0 when malformed (never valid).
uint64_t parse_nc(const std::string& nc) {
    // The check keeps out what strtoull would accept by itself, such as a sign, leading blanks or
    // "0x", and eight digits cannot overflow. "0000000a" gives 10; "00000000" gives 0 and so
    // counts as malformed too.
    if (nc.size() != 8 || !all_hex_digits(nc)) {
        return 0;
    }
    return std::strtoull(nc.c_str(), nullptr, 16);
}

/// Moves `at` past every character of `chars`.
void skip_chars(std::string_view header, size_t& at, std::string_view chars) {
    while (at < header.size() && chars.find(header[at]) != std::string_view::npos) {
        ++at;
    }
}

/// Reads the value at `at`, a quoted string (unescaped) or a token, and moves
/// `at` past it; false when a quoted string does not end.
bool read_value(std::string_view header, size_t& at, std::string& value) {
    // A token ends before a comma, blank or tab, or at the end of the header, and may be empty.
    if (at >= header.size() || header[at] != '"') {
        size_t end = header.find_first_of(", \t", at);
        end = end == std::string_view::npos ? header.size() : end;
        value = header.substr(at, end - at);
        at = end;
        return true;
    }
    for (++at;; ++at) {
        if (at >= header.size()) {
            return false;
        }
        if (header[at] == '"') {
            ++at;
            return true;
        }
        // Steps over the backslash and keeps the character after it as it is, so an escaped quote
        // does not end the string. A backslash at the very end leaves nothing to keep, and the
        // header is malformed.
        if (header[at] == '\\' && ++at >= header.size()) {
            return false;
        }
        value += header[at];
    }
}

/// Keeps `value` in the field that `key` names (case ignored); other keys are ignored.
void store_field(DigestCredentials& credentials, std::string_view key, std::string value) {
    std::pair<std::string_view, std::string*> fields[] = {
        {"username", &credentials.username}, {"realm", &credentials.realm},
        {"nonce", &credentials.nonce},       {"uri", &credentials.uri},
        {"response", &credentials.response}, {"algorithm", &credentials.algorithm},
        {"qop", &credentials.qop},           {"nc", &credentials.nc},
        {"cnonce", &credentials.cnonce}};
    // A key that appears twice overwrites its field, so the last value counts.
    for (auto& [name, field] : fields) {
        if (same_text_ignoring_case(key, name)) {
            *field = std::move(value);
            return;
        }
    }
}

}  // namespace

bool parse_digest_header(std::string_view header, DigestCredentials& credentials) {
    constexpr std::string_view kScheme = "Digest ";
    if (header.size() < kScheme.size() ||
        !same_text_ignoring_case(header.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    size_t at = kScheme.size();
    while (true) {
        // Commas are skipped along with blanks, so empty list elements and a trailing comma do no
        // harm. A header with nothing after the scheme parses as well; digest_check then refuses
        // it for its empty fields.
        skip_chars(header, at, " \t,");
        if (at >= header.size()) {
            return true;
        }
        size_t key_end = header.find('=', at);
        if (key_end == std::string_view::npos) {
            return false;
        }
        std::string_view key = header.substr(at, key_end - at);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.remove_suffix(1);
        }
        at = key_end + 1;
        skip_chars(header, at, " \t");
        std::string value;
        if (!read_value(header, at, value)) {
            return false;
        }
        store_field(credentials, key, std::move(value));
    }
}

std::string digest_hash(DigestAlgorithm algorithm, std::string_view text) {
    // Sized for the longer of the two digests; MD5 fills only the first 16 bytes, and `size` keeps
    // the rest out of the hex text.
    std::array<uint8_t, SHA256_DIGEST_SIZE> bytes{};
    size_t size = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    if (algorithm == DigestAlgorithm::sha256) {
        sha256_ctx context;
        sha256_init(&context);
        sha256_update(&context, text.size(), data);
        size = SHA256_DIGEST_SIZE;
        sha256_digest(&context, size, bytes.data());
    } else {
        md5_ctx context;
        md5_init(&context);
        md5_update(&context, text.size(), data);
        size = MD5_DIGEST_SIZE;
        md5_digest(&context, size, bytes.data());
    }
    return hex_text({reinterpret_cast<const char*>(bytes.data()), size});
}

std::string digest_challenge(DigestAuth& auth, bool stale) {
    std::string nonce;
    {
        std::lock_guard lock(auth.mutex);
        // Four random numbers give eight hex digits each, so a nonce has 32 characters.
        for (int i = 0; i < 4; ++i) {
            for (unsigned value = auth.random(), n = 0; n < 8; ++n, value >>= 4U) {
                nonce += hex_digit_char(value);
            }
        }
        // The last count starts at 0, so a client's first count of 1 is already higher. The map
        // and the queue must gain and lose nonces together, or the limit would drop the wrong
        // ones.
        auth.nonces[nonce] = {std::chrono::steady_clock::now(), 0};
        auth.nonce_order.push_back(nonce);
        if (auth.nonce_order.size() > kMaxNonces) {
            auth.nonces.erase(auth.nonce_order.front());
            auth.nonce_order.pop_front();
        }
    }
    return "Digest realm=" + quoted(auth.realm) +
           ", qop=\"auth\", algorithm=" + algorithm_name(auth.algorithm) + ", nonce=\"" + nonce +
           R"(", opaque="0")" + (stale ? ", stale=true" : "");
}

DigestResult digest_check(DigestAuth& auth, const char* header, std::string_view method,
                          std::string_view url) {
    DigestCredentials c;
    if (header == nullptr || !parse_digest_header(header, c)) {
        return DigestResult::refused;
    }
    // Both arms string_view: a std::string arm would make a temporary that
    // dies at the end of this statement.
    std::string_view algorithm =
        c.algorithm.empty() ? std::string_view("MD5") : std::string_view(c.algorithm);
    // Only the path is compared with `url`: "/api/nodes?x=1" counts as "/api/nodes". The hash
    // below still takes the uri with its query, as the client sent it.
    std::string_view uri_path = std::string_view(c.uri).substr(0, c.uri.find('?'));
    uint64_t nc = parse_nc(c.nc);
    if (c.username != auth.user || c.realm != auth.realm || c.qop != "auth" || nc == 0 ||
        c.cnonce.empty() || uri_path != url ||
        !same_text_ignoring_case(algorithm, algorithm_name(auth.algorithm))) {
        return DigestResult::refused;
    }
    std::string ha1 =
        digest_hash(auth.algorithm, auth.user + ":" + auth.realm + ":" + auth.password);
    std::string ha2 = digest_hash(auth.algorithm, std::string(method) + ":" + c.uri);
    // The count goes in as the client's own text, not as the parsed number, because the spelling
    // of its digits changes the hash.
    std::string expected = digest_hash(
        auth.algorithm, ha1 + ":" + c.nonce + ":" + c.nc + ":" + c.cnonce + ":auth:" + ha2);
    if (!same_text_ignoring_case(c.response, expected)) {
        return DigestResult::refused;
    }
    // Comparing and updating the count under one lock keeps two requests with the same count from
    // both being accepted. Only a request with a right response gets this far, so a wrong one
    // cannot use up a count.
    std::lock_guard lock(auth.mutex);
    auto found = auth.nonces.find(c.nonce);
    // Counts may skip but must grow: after 5, a 7 is accepted, and then 6 or another 7 is stale.
    if (found == auth.nonces.end() ||
        std::chrono::steady_clock::now() - found->second.issued > kNonceLifetime ||
        nc <= found->second.last_nc) {
        return DigestResult::stale;
    }
    found->second.last_nc = nc;
    return DigestResult::accepted;
}
