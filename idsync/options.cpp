/*
 * Parses the command line with getopt_long, reports usage errors itself through errorf and hands
 * the mode back through a reference; the usage text is printed separately to a stream the caller
 * picks. The scan collects flags until the words run out or one is wrong, and only then are
 * operands, excluding modes, help and version considered, in that order.
 */
#include "options.h"

#include <getopt.h>

#include <cstring>

#include "messages.h"

namespace {

// Both start above the character codes, so these long-only options cannot collide with a letter;
// the error branch below also uses kCheck as that boundary.
enum : int { kCheck = 256, kVersion };

const option kLongOptions[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"check", no_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// `mode` is set to sync at once and changed only on the way to `run`, so it is defined after every
// outcome.
OptionsOutcome parse_idsync_options(int argc, char** argv, SyncMode& mode) {
    mode = SyncMode::sync;
    bool dry_run = false;
    bool check = false;
    bool help = false;
    bool version = false;
    opterr = 0;  // the messages below say it in the program's own words
    optind = 0;  // a fresh scan, whatever parsed before
    for (;;) {
        // The letters "nh" appear again in the error branch below; a new letter has to be added in
        // both places.
        const int option = getopt_long(argc, argv, "nh", kLongOptions, nullptr);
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
            case kVersion:
                version = true;
                break;
            default:
                // An unknown long option (optopt 0) or a value given to one of
                // ours ("--check=1") leaves optind past the word; an unknown
                // letter may sit inside a word ("-nx"), so it is named alone.
                if (optopt == 0 || optopt >= kCheck || std::strchr("nh", optopt) != nullptr) {
                    // For "--check=1" `optopt` is 256 and for "--help=x" it is 'h'; both come here
                    // and the whole word is quoted.
                    errorf("invalid option '%s'", argv[optind - 1]);
                } else {
                    // For "-nx" `optopt` is 'x', giving "invalid option '-x'".
                    errorf("invalid option '-%c'", optopt);
                }
                return OptionsOutcome::usage_error;
        }
    }
    // getopt_long moves operands behind the options, so options after an operand have been seen by
    // now. This test comes before help: "--help operand" is a usage error.
    if (optind < argc) {
        errorf("unexpected argument '%s'", argv[optind]);
        return OptionsOutcome::usage_error;
    }
    if (dry_run && check) {
        errorf("--dry-run and --check exclude each other");
        return OptionsOutcome::usage_error;
    }
    // Help wins over version whichever came first.
    if (help) {
        return OptionsOutcome::help;
    }
    if (version) {
        return OptionsOutcome::version;
    }
    // Both flags cannot be set here, so the order of the two tests does not matter.
    mode = check ? SyncMode::check : dry_run ? SyncMode::dry_run : SyncMode::sync;
    return OptionsOutcome::run;
}

// The option list is written out by hand and has to be kept in step with kLongOptions and the
// short letters.
void print_idsync_usage(std::FILE* stream) {
    (void)std::fputs(
        "usage: station-id-sync [--dry-run | --check]\n"
        "Stores the gateway's EUI, derived from its hardware address, in the defaults\n"
        "file and in the network server's gateway table.\n"
        "\n"
        "  -n, --dry-run  print the EUI and what a sync would change; write nothing\n"
        "      --check    write nothing; exit 0 when both places hold the EUI, 1 when\n"
        "                 one of them does not (one line each), 2 without an EUI\n"
        "  -h, --help     print this help and exit\n"
        "      --version  print the version and exit\n",
        stream);
}
