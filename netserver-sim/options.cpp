/*
 * Turns the command line into an Options value and reads the API credentials from a file or
 * standard input. parse_arguments walks the arguments once, handles the plain flags itself and
 * hands the rest to take_value, which checks numbers with parse_int. Rules that span several
 * options are checked after the loop. Each refusal is reported through errorf where it is found,
 * so the caller needs only the outcome. read_credentials uses the path stored by parse_arguments
 * and must come after it.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

#include "messages.h"

namespace {

constexpr char kUsage[] =
    "usage: netserver-sim --bind ADDR --port N --credentials FILE|- "
    "[--algorithm md5|sha256] [--capacity N] [--fixed-status CODE] [--no-challenge] "
    "[--delay-ms MS] [--close-without-answer] [--realm TEXT] [--tls-cert FILE --tls-key FILE]";

// Starts with seven spaces so that its first line sits under the program name after "usage: " when
// print_help writes kUsage before it.
constexpr char kHelp[] =
    "       netserver-sim --help\n"
    "\n"
    "A stand-in for the gateway's network server, for the tests, the demo and the\n"
    "benchmark. It serves POST and GET /api/nodes (ABP devices) and /api/devices\n"
    "(OTAA devices), and GET /api/requests (every authenticated POST as it\n"
    "arrived), over HTTP with Digest authentication. It keeps the devices in\n"
    "memory, prints the port it listens on as one line on standard output, logs\n"
    "one line per request on standard error, and stops on SIGTERM or SIGINT.\n"
    "\n"
    "  --bind ADDR             IPv4 address to listen on (127.0.0.1)\n"
    "  --port N                TCP port to listen on; 0 (the default) takes a free one\n"
    "  --credentials FILE|-    the API user name on the first line and the password on\n"
    "                          the second, each taken exactly as written; - reads them\n"
    "                          from standard input\n"
    "  --algorithm md5|sha256  Digest algorithm (md5)\n"
    "  --capacity N            devices per table; a new device beyond them gets 500\n"
    "  --fixed-status CODE     answer every authenticated POST with CODE (100-599) and\n"
    "                          store nothing\n"
    "  --no-challenge          answer POSTs without asking for credentials\n"
    "  --delay-ms MS           wait MS milliseconds before answering each POST\n"
    "  --close-without-answer  close each authenticated POST's connection unanswered\n"
    "  --realm TEXT            Digest realm (gateway)\n"
    "  --tls-cert FILE         serve HTTPS with this PEM certificate (chain) ...\n"
    "  --tls-key FILE          ... and this PEM private key\n"
    "  --help                  print this help and exit\n";

constexpr long kMaxCapacity = 1L << 30;
constexpr long kMaxDelayMs = 600000;

// Accepts `text` only when all of it is a number from min to max. For example, "80x" leaves `end`
// on the x, "" leaves it at the start, and a number too big for long sets errno, which strtol
// never clears itself. `value` is written even on failure.
bool parse_int(const char* text, long min, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= min && value <= max;
}

// `bad` and `unknown` are kept apart so that parse_arguments can name either the value or the
// option in its message.
enum class ValueOutcome { taken, bad, unknown };

// Sets what `option` (one that takes a value) sets to `value`.
ValueOutcome take_value(std::string_view option, const char* value, Options& options) {
    // The branches below store the result before `ok` is judged, so after `bad` the options may
    // hold a value out of range and must not be used.
    long number = 0;
    bool ok = true;
    if (option == "--bind") {
        options.bind = value;
    } else if (option == "--port") {
        ok = parse_int(value, 0, 65535, number);
        options.port = static_cast<int>(number);
    } else if (option == "--credentials") {
        options.credentials_path = value;
    } else if (option == "--algorithm") {
        // Any other name would select md5 below, so `ok` is what turns a misspelt algorithm into a
        // refusal.
        ok = std::string_view(value) == "md5" || std::string_view(value) == "sha256";
        options.algorithm =
            std::string_view(value) == "sha256" ? DigestAlgorithm::sha256 : DigestAlgorithm::md5;
    } else if (option == "--capacity") {
        ok = parse_int(value, 0, kMaxCapacity, number);
        options.capacity = number;
    } else if (option == "--fixed-status") {
        ok = parse_int(value, 100, 599, number);
        options.fixed_status = static_cast<int>(number);
    } else if (option == "--delay-ms") {
        ok = parse_int(value, 0, kMaxDelayMs, number);
        options.delay_ms = static_cast<int>(number);
    } else if (option == "--realm") {
        options.realm = value;
    } else if (option == "--tls-cert") {
        options.tls_cert_path = value;
    } else if (option == "--tls-key") {
        options.tls_key_path = value;
    } else {
        return ValueOutcome::unknown;
    }
    return ok ? ValueOutcome::taken : ValueOutcome::bad;
}

}  // namespace

void usage() {
    errorf("%s", kUsage);
}

void print_help() {
    (void)std::printf("%s\n%s", kUsage, kHelp);
    (void)std::fflush(stdout);
}

ArgumentsOutcome parse_arguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help wins over everything after it and over the checks below the loop, but an earlier
        // bad value is refused first. In "--bind --help" the second word is taken as the address.
        if (arg == "--help") {
            return ArgumentsOutcome::help;
        }
        if (arg == "--no-challenge") {
            options.no_challenge = true;
            continue;
        }
        if (arg == "--close-without-answer") {
            options.close_without_answer = true;
            continue;
        }
        // A last word without a successor could be a known option or a wrong one; it is not looked
        // up, so the message covers both.
        if (i + 1 >= argc) {
            errorf("option %s needs a value, or is unknown", argv[i]);
            return ArgumentsOutcome::refused;
        }
        // Moves `i` on to the value, which is why the messages below find the option's name at i -
        // 1.
        const char* value = argv[++i];
        switch (take_value(arg, value, options)) {
            case ValueOutcome::taken:
                break;
            case ValueOutcome::unknown:
                errorf("unknown option %s", argv[i - 1]);
                return ArgumentsOutcome::refused;
            case ValueOutcome::bad:
                errorf("bad value '%s' for %s", value, argv[i - 1]);
                return ArgumentsOutcome::refused;
        }
    }
    // Refuses exactly one of the two being set; both or neither pass.
    if (options.tls_cert_path.empty() != options.tls_key_path.empty()) {
        errorf("--tls-cert and --tls-key go together");
        return ArgumentsOutcome::refused;
    }
    if (options.credentials_path.empty()) {
        errorf("--credentials FILE (or - for standard input) is required");
        return ArgumentsOutcome::refused;
    }
    return ArgumentsOutcome::run;
}

bool read_credentials(Options& options) {
    // Declared outside the branch because `in` may point to it until the last read.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (options.credentials_path != "-") {
        file.open(options.credentials_path, std::ios::binary);
        if (!file) {
            errorf("cannot open credentials file %s", options.credentials_path.c_str());
            return false;
        }
        in = &file;
    }
    // getline drops just the newline, so spaces and a carriage return stay part of the value.
    // "admin" followed by an empty line gives an empty password, while "admin" and its newline
    // alone fail. Further lines are not read.
    if (!std::getline(*in, options.user) || !std::getline(*in, options.password)) {
        errorf("the credentials need two lines: the user name, then the password");
        return false;
    }
    return true;
}
