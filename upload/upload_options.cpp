#include "upload_options.h"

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

// Sets what the option `code` sets to `value`; "" or what is wrong.
std::string take_option(int code, const char* value, UploadOptions& o) {
    long long number = 0;
    switch (code) {
        case 'c':
            o.check = true;
            break;
        case 'k':
            o.keep_going = true;
            break;
        case kFailed:
            if (*value == '\0') {
                return "--failed needs a file name";
            }
            o.failed_file = value;
            break;
        case kFromLine:
            if (!parse_number(value, 1, INT64_MAX, number)) {
                return "--from-line needs a line number from 1, got '" + std::string(value) + "'";
            }
            o.from_line = number;
            break;
        case 't':
            if (!parse_number(value, 1, kMaxTimeout, number)) {
                return "--timeout needs a number of seconds from 1 to " +
                       std::to_string(kMaxTimeout) + ", got '" + std::string(value) + "'";
            }
            o.timeout_s = static_cast<long>(number);
            break;
        case kCsv:
            o.csv = true;
            break;
        case kDelimiter: {
            const std::string_view d(value);
            if (d == "tab" || d == "\\t") {
                o.delimiter = '\t';
            } else if (d.size() == 1 && d != "\"" && d != "\r" && d != "\n") {
                o.delimiter = d[0];
            } else {
                return "--delimiter needs one character (or tab), got '" + std::string(d) + "'";
            }
            break;
        }
        case kReport:
            if (*value == '\0') {
                return "--report needs a file name (or - for standard output)";
            }
            o.report_file = value;
            break;
        case kServer: {
            std::string error;
            o.server = api_base_url(value, error);
            if (o.server.empty()) {
                return "--server " + std::string(value) + ": " + error;
            }
            break;
        }
        case kSettings:
            if (*value == '\0') {
                return "--settings needs a file name";
            }
            o.settings_file = value;
            break;
        case 'v':
            o.verbose = true;
            break;
        default:
            return "unhandled option " + option_name(code, kLongOptions);
    }
    return "";
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv) {
    ParsedOptions parsed =
        scan_options<UploadOptions>(argc, argv, kShortOptions, kLongOptions, take_option);
    if (parsed.action != CommandAction::run) {
        return parsed;
    }
    if (optind >= argc) {
        return refused_command_line<UploadOptions>("missing file operand",
                                                   CommandAction::missing_operand);
    }
    parsed.options.file = argv[optind];
    parsed.options.ignored.assign(argv + optind + 1, argv + argc);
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
