/*
 * Turns the command line into an UploadOptions, or into the action or refusal that takes its
 * place. parse_options hands the two option tables and take_option to scan_options; take_option
 * stores one option's value and puts numbers through parse_number. Operands come last, because
 * optind marks the first of them only once the options are scanned.
 */
#include "upload_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Starting at 256 keeps these codes clear of the single-character codes, so an option without a
// short form cannot be taken for one that has it.
enum LongOnly : int { kFailed = 256, kFromLine };

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"check", no_argument, nullptr, 'c'},
    {"keep-going", no_argument, nullptr, 'k'},
    {"failed", required_argument, nullptr, kFailed},
    {"from-line", required_argument, nullptr, kFromLine},
    {"timeout", required_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

// ':' first: a missing value is told apart from an unknown option; getopt
// itself prints nothing.
constexpr char kShortOptions[] = ":hVckt:";

// The longest --timeout: a day.
constexpr long long kMaxTimeout = 86400;

// A whole decimal number from `min` to `max`, nothing else.
bool parse_number(const char* text, long long min, long long max, long long& value) {
    // strtoll would skip leading blanks and accept a sign, so " 5" and "-3" are refused here, as
    // is an empty text.
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success. 9223372036854775808 comes
    // back clamped to INT64_MAX, which passes the range check of --from-line: only ERANGE gives it
    // away.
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
            // "--failed=" gives an empty value, which in failed_file would mean that no file was
            // asked for.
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
            // The value is at most kMaxTimeout, so it fits even a 32-bit long.
            o.timeout_s = static_cast<long>(number);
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
    // Help, version and refusals leave before the operand check, so "-V" alone is not told that a
    // file is missing.
    if (parsed.action != CommandAction::run) {
        return parsed;
    }
    if (optind >= argc) {
        return refused_command_line<UploadOptions>("missing file operand",
                                                   CommandAction::missing_operand);
    }
    parsed.options.file = argv[optind];
    // The check above keeps optind + 1 within argc; with a single operand the range is empty.
    parsed.options.ignored.assign(argv + optind + 1, argv + argc);
    return parsed;
}
const char* usage_text() {
    return "usage: nodelist-upload [OPTION]... FILE\n"
           "Registers the devices of the node list FILE (- for standard input) with the\n"
           "gateway's network server, one device per line; stops at the first line that\n"
           "fails and describes it in the error record.\n"
           "\n"
           "  -c, --check           check every line without sending anything\n"
           "  -k, --keep-going      go on past failing lines (not past an unreachable server)\n"
           "      --failed FILE     write the failing lines, unchanged, to FILE\n"
           "      --from-line N     start at line N of FILE (the lines before it are not sent)\n"
           "  -t, --timeout SECONDS give up on a request that gets no answer for SECONDS\n"
           "  -h, --help            show this help and exit\n"
           "  -V, --version         show the version and exit\n"
           "\n"
           "Exit status: 0 when every line went through, 255 when not (or no FILE given),\n"
           "2 for a wrong option, 128 plus the signal's number when interrupted.\n";
}
