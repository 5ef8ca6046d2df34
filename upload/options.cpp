#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway_settings.h"
#include "server_url.h"

namespace {

enum LongOnly : int { kFailed = 256, kFromLine, kCsv, kDelimiter, kReport, kServer, kSettings };

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"check", no_argument, nullptr, 'c'},
    {"keep-going", no_argument, nullptr, 'k'},
    {"failed", required_argument, nullptr, kFailed},
    {"from-line", required_argument, nullptr, kFromLine},
    {"timeout", required_argument, nullptr, 't'},
    {"csv", no_argument, nullptr, kCsv},
    {"delimiter", required_argument, nullptr, kDelimiter},
    {"report", required_argument, nullptr, kReport},
    {"server", required_argument, nullptr, kServer},
    {"settings", required_argument, nullptr, kSettings},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// ':' first: a missing value is told apart from an unknown option; getopt
// itself prints nothing.
constexpr char kShortOptions[] = ":hVckt:v";

// The longest --timeout: a day.
constexpr long long kMaxTimeout = 86400;

// A whole decimal number from `min` to `max`, nothing else.
bool parse_number(const char* text, long long min, long long max, long long& value) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= min && value <= max;
}

// The option as the user wrote it, for messages.
std::string option_name(int code) {
    for (const option& o : kLongOptions) {
        if (o.name != nullptr && o.val == code) {
            return std::string("--") + o.name;
        }
    }
    return std::string("-") + static_cast<char>(code);
}

// What getopt_long refused: an unknown short option is in optopt; for an
// unknown long option, or a value given to one that takes none, optopt is 0
// or that option's code, and the word is the last one scanned.
std::string unknown_option(int argc, char** argv) {
    const bool known = optopt != 0 && option_name(optopt).starts_with("--");
    if (optopt != 0 && !known) {
        return "unknown option -" + std::string(1, static_cast<char>(optopt));
    }
    const int at = optind - 1;
    return "unknown option " + std::string(at > 0 && at < argc ? argv[at] : "");
}

ParsedOptions bad(std::string error) {
    ParsedOptions parsed;
    parsed.what = CommandLine::bad_usage;
    parsed.error = std::move(error);
    return parsed;
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv) {
    ParsedOptions parsed;
    UploadOptions& o = parsed.options;
    bool help = false;
    bool version = false;
    opterr = 0;
    optind = 0;  // a fresh scan, also when called again
    int code;
    while ((code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        long long number = 0;
        switch (code) {
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            case 'c':
                o.check = true;
                break;
            case 'k':
                o.keep_going = true;
                break;
            case kFailed:
                if (*optarg == '\0') {
                    return bad("--failed needs a file name");
                }
                o.failed_file = optarg;
                break;
            case kFromLine:
                if (!parse_number(optarg, 1, INT64_MAX, number)) {
                    return bad("--from-line needs a line number from 1, got '" +
                               std::string(optarg) + "'");
                }
                o.from_line = number;
                break;
            case 't':
                if (!parse_number(optarg, 1, kMaxTimeout, number)) {
                    return bad("--timeout needs a number of seconds from 1 to " +
                               std::to_string(kMaxTimeout) + ", got '" + std::string(optarg) + "'");
                }
                o.timeout_s = static_cast<long>(number);
                break;
            case kCsv:
                o.csv = true;
                break;
            case kDelimiter: {
                const std::string_view d(optarg);
                if (d == "tab" || d == "\\t") {
                    o.delimiter = '\t';
                } else if (d.size() == 1 && d != "\"" && d != "\r" && d != "\n") {
                    o.delimiter = d[0];
                } else {
                    return bad("--delimiter needs one character (or tab), got '" + std::string(d) +
                               "'");
                }
                break;
            }
            case kReport:
                if (*optarg == '\0') {
                    return bad("--report needs a file name (or - for standard output)");
                }
                o.report_file = optarg;
                break;
            case kServer: {
                std::string error;
                o.server = api_base_url(optarg, error);
                if (o.server.empty()) {
                    return bad("--server " + std::string(optarg) + ": " + error);
                }
                break;
            }
            case kSettings:
                if (*optarg == '\0') {
                    return bad("--settings needs a file name");
                }
                o.settings_file = optarg;
                break;
            case 'v':
                o.verbose = true;
                break;
            case ':':
                return bad(option_name(optopt) + " needs a value");
            default:
                return bad(unknown_option(argc, argv));
        }
    }
    if (help) {
        parsed.what = CommandLine::help;
    } else if (version) {
        parsed.what = CommandLine::version;
    } else if (optind >= argc) {
        parsed.what = CommandLine::no_file;
    } else {
        o.file = argv[optind];
        parsed.what = CommandLine::run;
    }
    return parsed;
}

const char* usage_text() {
    static const std::string text =
        std::string(
            "usage: nodelist-upload [OPTION]... FILE\n"
            "Registers the devices of the node list FILE (- for standard input) with the\n"
            "gateway's network server, one device per line; stops at the first line that\n"
            "fails and describes it in the error record.\n"
            "\n"
            "  -c, --check           check every line without sending anything\n"
            "  -k, --keep-going      go on past failing lines (not past an unreachable server)\n"
            "      --failed FILE     write the failing lines, unchanged, to FILE\n"
            "      --from-line N     start at line N of FILE (the lines before it are not sent)\n"
            "  -t, --timeout SECONDS give up on a request that gets no answer for SECONDS\n"
            "      --csv             FILE is CSV with a header row naming the columns\n"
            "      --delimiter C     the CSV separator (default: the first of , ; tab in the "
            "header)\n"
            "      --report FILE     write the outcome of every line to FILE as JSON Lines (- for\n"
            "                        standard output)\n"
            "      --server URL      the network server's API (default http://") +
        gw_settings::api_host + ":" + std::to_string(gw_settings::api_port) +
        ")\n"
        "      --settings FILE   the settings file with the API credentials (default\n"
        "                        " +
        gw_settings::settings_file +
        ")\n"
        "  -v, --verbose         one line per HTTP request on standard error\n"
        "  -h, --help            show this help and exit\n"
        "  -V, --version         show the version and exit\n"
        "\n"
        "Exit status: 0 when every line went through, 255 when not (or no FILE given),\n"
        "2 for a wrong option or a CSV header that cannot be used, 128 plus the\n"
        "signal's number when interrupted.\n";
    return text.c_str();
}
