#include "idsync_options.h"

#include <getopt.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

enum : int { kCheck = 256 };

constexpr char kShortOptions[] = "nhV";

const option kLongOptions[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"check", no_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

ParsedIdsyncOptions refused(std::string error) {
    ParsedIdsyncOptions parsed;
    parsed.action = IdsyncCommand::usage_error;
    parsed.error = std::move(error);
    return parsed;
}

// What getopt_long refused: an unknown long option leaves optopt at 0, and one
// given a value it does not take ("--check=1") leaves that option's code;
// either way optind is past the word. An unknown letter is in optopt, named
// alone, since it may sit inside a word ("-nx").
std::string refused_option(char* const* argv) {
    const bool letter =
        optopt > 0 && optopt < kCheck && std::strchr(kShortOptions, optopt) == nullptr;
    if (letter) {
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    }
    return std::string("unrecognized option '") + (optind > 0 ? argv[optind - 1] : "") + "'";
}

}  // namespace

ParsedIdsyncOptions parse_idsync_options(int argc, char** argv) {
    bool dry_run = false;
    bool check = false;
    bool help = false;
    bool version = false;
    opterr = 0;  // the caller says it in the program's own words
    optind = 0;  // a fresh scan, whatever parsed before
    for (;;) {
        const int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (option == -1) {
            break;
        }
        switch (option) {
            case 'n':
                dry_run = true;
                break;
            case kCheck:
                check = true;
                break;
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            default:
                return refused(refused_option(argv));
        }
    }
    if (optind < argc) {
        return refused("unexpected argument '" + std::string(argv[optind]) + "'");
    }
    if (dry_run && check) {
        return refused("--dry-run and --check exclude each other");
    }
    ParsedIdsyncOptions parsed;
    parsed.action = help      ? IdsyncCommand::help
                    : version ? IdsyncCommand::version
                              : IdsyncCommand::run;
    parsed.options.mode = check ? SyncMode::check : dry_run ? SyncMode::dry_run : SyncMode::sync;
    return parsed;
}

const char* idsync_usage_text() {
    return "usage: station-id-sync [--dry-run | --check]\n"
           "Stores the gateway's EUI, derived from its hardware address, in the defaults\n"
           "file and in the network server's gateway table.\n"
           "\n"
           "  -n, --dry-run  print the EUI and what a sync would change; write nothing\n"
           "      --check    write nothing; exit 0 when both places hold the EUI, 1 when\n"
           "                 one of them does not (one line each), 2 without an EUI\n"
           "  -h, --help     print this help and exit\n"
           "  -V, --version  print the version and exit\n";
}
