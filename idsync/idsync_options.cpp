/*
 * Turns the command line into a SyncMode, or into help, version or a usage error. The scan only
 * notes which mode options occurred; operands and the clash of the two modes are judged once it
 * has ended, so their order on the line does not matter.
 */
#include "idsync_options.h"

#include <string>

namespace {

// Lies above every character code, so an option without a letter cannot be mistaken for one with a
// letter.
enum : int { kCheck = 256 };

constexpr char kShortOptions[] = "nhV";

// A null flag pointer makes getopt_long return the last column as the option's code. The row of
// zeros ends the table and has to stay last.
const option kLongOptions[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"check", no_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Whatever code is not 'n' counts as --check here, so a further option needs a branch of its own
// in the callback.
ParsedIdsyncOptions parse_idsync_options(int argc, char** argv) {
    bool dry_run = false;
    bool check = false;
    ParsedIdsyncOptions parsed = scan_options<IdsyncOptions>(
        argc, argv, kShortOptions, kLongOptions,
        [&](int code, const char* /*value*/, IdsyncOptions& /*options*/) -> std::string {
            (code == 'n' ? dry_run : check) = true;
            return "";
        });
    // Help, version and scan errors leave here, before operands are looked at.
    if (parsed.action != CommandAction::run) {
        return parsed;
    }
    // The scan leaves `optind` at the first word that is not an option; "--check -- -n" therefore
    // reports '-n'.
    if (optind < argc) {
        return refused_command_line<IdsyncOptions>("unexpected argument '" +
                                                   std::string(argv[optind]) + "'");
    }
    if (dry_run && check) {
        return refused_command_line<IdsyncOptions>("--dry-run and --check exclude each other");
    }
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
