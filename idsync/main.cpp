// station-id-sync: keeps the gateway's identity (its EUI) the same in the
// defaults file and in the network server's gateway table. The plain run
// exits with 0 whatever happens; --check tells by its exit status whether
// both places hold the EUI.
#include <cstdio>

#include "gateway_settings.h"
#include "identity_sync.h"
#include "idsync_paths.h"
#include "messages.h"
#include "options.h"
#include "standard_streams.h"

namespace {

// Exit statuses of a usage error and of --check.
constexpr int kUsageError = 2;
constexpr int kCheckDiffers = 1;
constexpr int kCheckNoEui = 2;

}  // namespace

int main(int argc, char** argv) {
    set_program_name("station-id-sync");
    guard_standard_streams();
    SyncMode mode = SyncMode::sync;
    switch (parse_idsync_options(argc, argv, mode)) {
        case OptionsOutcome::help:
            print_idsync_usage(stdout);
            return 0;
        case OptionsOutcome::version:
            std::printf("station-id-sync %s\n", gw_settings::version);
            return 0;
        case OptionsOutcome::usage_error:
            print_idsync_usage(stderr);
            return kUsageError;
        case OptionsOutcome::run:
            break;
    }
    const SyncOutcome outcome = sync_gateway_identity(default_idsync_paths(), mode);
    if (mode != SyncMode::check) {
        return 0;
    }
    switch (outcome) {
        case SyncOutcome::in_step:
            return 0;
        case SyncOutcome::differs:
            return kCheckDiffers;
        case SyncOutcome::no_eui:
            return kCheckNoEui;
    }
    return kCheckNoEui;
}
