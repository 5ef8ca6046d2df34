/*
 * Turns the words of the command line into a ParsedOptions and holds the usage text. parse_options
 * lets getopt_long scan all the words, stores each checked value in the options, and returns
 * through bad() at the first wrong one. Once the scan has ended it picks help, version, no_file or
 * run. The scan works through getopt's global variables (optind, optopt, optarg), which the
 * message helpers read too, so they must be called before another scan starts, and two threads
 * must not parse at once.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Codes for options without a short letter. From 256 up they lie above every character value, so
// the switch cannot confuse them with a letter.
enum LongOnly : int { kFailed = 256, kFromLine };

// A null flag makes getopt_long return the last field as the code. The row of zeros ends the table
// and must stay last. A new option also needs a case in the switch, a line in the usage and, if it
// has a letter, a place in kShortOptions.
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
    // strtoll by itself skips leading blanks and takes a sign; asking for a digit first refuses "
    // 5", "+5", "-3" and the empty string.
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    // strtoll reports overflow through errno alone: 9223372036854775808 comes back as the largest
    // value, which would pass a `max` of INT64_MAX.
    errno = 0;
    value = std::strtoll(text, &end, 10);
    // `end` stops at the first character that is not a digit, so "12x" fails on the 'x'. `value`
    // is written even when the result is false.
    return errno == 0 && *end == '\0' && value >= min && value <= max;
}

// The option as the user wrote it, for messages.
std::string option_name(int code) {
    // The long name wins over the letter: 't' gives "--timeout" even when the user typed -t. A
    // code that is not in the table comes out as a dash and the character.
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
    // "-x" leaves 'x' in optopt, which is not in the table, so the letter is named. "--check=yes"
    // leaves 'c', which is, so the whole word is shown instead.
    const bool known = optopt != 0 && option_name(optopt).starts_with("--");
    if (optopt != 0 && !known) {
        return "unknown option -" + std::string(1, static_cast<char>(optopt));
    }
    // getopt_long has already stepped past the refused word: with --check=yes as argv[1], optind
    // is 2.
    const int at = optind - 1;
    return "unknown option " + std::string(at > 0 && at < argc ? argv[at] : "");
}

// Starts from a new ParsedOptions, so values stored before the error do not reach the caller.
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
    // In glibc, 0 also drops a position kept inside a cluster such as -ck, where an earlier call
    // may have returned halfway.
    optind = 0;  // a fresh scan, also when called again
    int code;
    while ((code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        long long number = 0;
        switch (code) {
            case 'h':
                // Noted, not acted on, so that a wrong option further on is still reported: "-h
                // --bogus" is bad usage.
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
                // An empty `failed_file` means that no file is wanted, so "--failed=" would
                // otherwise pass for the option not being given.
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
            case ':':
                return bad(option_name(optopt) + " needs a value");
            default:
                return bad(unknown_option(argc, argv));
        }
    }
    // Help goes before version, and both before the operand check, so neither needs a file.
    if (help) {
        parsed.what = CommandLine::help;
    } else if (version) {
        parsed.what = CommandLine::version;
    } else if (optind >= argc) {
        parsed.what = CommandLine::no_file;
    } else {
        o.file = argv[optind];
        // getopt_long has moved the options to the front: "nodes.csv more.csv -k last.csv" is now
        // "-k nodes.csv more.csv last.csv" with optind 2, which leaves two ignored words. With a
        // single operand the range is empty.
        parsed.ignored.assign(argv + optind + 1, argv + argc);
        parsed.what = CommandLine::run;
    }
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
