#include "sim_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

namespace {

// The defaults in parentheses and the ranges repeat SimOptions and take_value by hand, so a change
// there needs one here too.
constexpr char kHelp[] =
    "usage: netserver-sim --bind ADDR --port N --credentials FILE|- "
    "[--algorithm md5|sha256] [--capacity N] [--fixed-status CODE] [--no-challenge] "
    "[--delay-ms MS] [--close-without-answer] [--realm TEXT]\n"
    "       netserver-sim --help | --version\n"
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
    "  --help (-h)             print this help and exit\n"
    "  --version (-V)          print the version and exit\n";

// Codes start at 256, above any single-byte option letter, so none can collide with the 'h' and
// 'V' that kLongOptions also returns.
enum LongOnly : int {
    kBind = 256,
    kPort,
    kCredentials,
    kAlgorithm,
    kCapacity,
    kFixedStatus,
    kNoChallenge,
    kDelayMs,
    kCloseWithoutAnswer,
    kRealm,
};

// The null flag pointers make getopt_long return the fourth field as the code. The zero entry
// marks the end of the table and must stay last.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"bind", required_argument, nullptr, kBind},
    {"port", required_argument, nullptr, kPort},
    {"credentials", required_argument, nullptr, kCredentials},
    {"algorithm", required_argument, nullptr, kAlgorithm},
    {"capacity", required_argument, nullptr, kCapacity},
    {"fixed-status", required_argument, nullptr, kFixedStatus},
    {"no-challenge", no_argument, nullptr, kNoChallenge},
    {"delay-ms", required_argument, nullptr, kDelayMs},
    {"close-without-answer", no_argument, nullptr, kCloseWithoutAnswer},
    {"realm", required_argument, nullptr, kRealm},
    {nullptr, 0, nullptr, 0},
};

// ':' first: a missing value is told apart from an unknown option; getopt
// itself prints nothing.
constexpr char kShortOptions[] = ":hV";

constexpr long kMaxCapacity = 1L << 30;
// Ten minutes; it fits the int delay_ms.
constexpr long kMaxDelayMs = 600000;

// Accepts a decimal number only when it fills the text: `end != text` refuses "", and `*end`
// refuses "80x". errno is cleared first because strtol sets it on overflow but never resets it.
// `value` is written even on failure.
bool parse_int(const char* text, long min, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= min && value <= max;
}

// Reads `text` into `field` when it is a whole number from `min` to `max`.
template <typename Field>
bool take_number(const char* text, long min, long max, Field& field) {
    // The local keeps a refused number out of `field`, which then holds its former value.
    long number = 0;
    if (!parse_int(text, min, max, number)) {
        return false;
    }
    field = static_cast<Field>(number);
    return true;
}

// Sets what the option `code` sets to `value`; false when the value is bad.
bool take_value(int code, const char* value, SimOptions& options) {
    const std::string_view text = value;
    switch (code) {
        case kBind:
            options.bind = value;
            return true;
        case kCredentials:
            options.credentials_path = value;
            return true;
        case kRealm:
            options.realm = value;
            return true;
        case kAlgorithm:
            // An unknown word selects md5 here, but the next line refuses it.
            options.algorithm = text == "sha256" ? DigestAlgorithm::sha256 : DigestAlgorithm::md5;
            return text == "md5" || text == "sha256";
        case kPort:
            return take_number(value, 0, 65535, options.port);
        case kCapacity:
            // The minimum is 0, so the unlimited -1 is reached only by leaving the option out.
            return take_number(value, 0, kMaxCapacity, options.capacity);
        case kFixedStatus:
            // The default 0 lies outside the range, so it always means that no status was given.
            return take_number(value, 100, 599, options.fixed_status);
        case kDelayMs:
            return take_number(value, 0, kMaxDelayMs, options.delay_ms);
        default:
            return false;
    }
}

// Sets what the option `code` sets; "" or what is wrong.
std::string take_option(int code, const char* value, SimOptions& options) {
    // The flags take no value, so they are settled before take_value, which builds a string_view
    // from `value` and needs it non-null.
    if (code == kNoChallenge) {
        options.no_challenge = true;
    } else if (code == kCloseWithoutAnswer) {
        options.close_without_answer = true;
    } else if (!take_value(code, value, options)) {
        return "bad value '" + std::string(value) + "' for " + option_name(code, kLongOptions);
    }
    return "";
}

}  // namespace

ParsedSimOptions parse_sim_options(int argc, char** argv) {
    ParsedSimOptions parsed =
        scan_options<SimOptions>(argc, argv, kShortOptions, kLongOptions, take_option);
    // Help, version and refusals leave before the checks below, so "--help" works without
    // --credentials.
    if (parsed.action != CommandAction::run) {
        return parsed;
    }
    // optind is getopt's global index of the first word it did not consume; anything left there is
    // an operand.
    if (optind < argc) {
        return refused_command_line<SimOptions>("unexpected argument '" +
                                                std::string(argv[optind]) + "'");
    }
    // An empty value given to --credentials is refused just like a missing option.
    if (parsed.options.credentials_path.empty()) {
        return refused_command_line<SimOptions>(
            "--credentials FILE (or - for standard input) is required");
    }
    return parsed;
}

std::string read_sim_credentials(SimOptions& options) {
    std::ifstream file;
    // `file` is declared at function level because `in` may point to it until the last read.
    std::istream* in = &std::cin;
    if (options.credentials_path != "-") {
        file.open(options.credentials_path, std::ios::binary);
        if (!file) {
            return "cannot open credentials file " + options.credentials_path;
        }
        in = &file;
    }
    // getline strips only the LF, so blanks and a CR stay in the value. A last line without LF
    // still counts, but "admin\n" has no second line and fails, with `user` already set.
    if (!std::getline(*in, options.user) || !std::getline(*in, options.password)) {
        return "the credentials need two lines: the user name, then the password";
    }
    return "";
}

// The text has static storage, so the caller must not free it.
const char* sim_help_text() {
    return kHelp;
}
