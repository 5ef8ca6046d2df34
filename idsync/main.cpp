// station-id-sync: keeps the gateway's identity (its EUI) the same in the
// defaults file and in the network server's gateway table. The plain run
// exits with 0 whatever happens; --check tells by its exit status whether
// both places hold the EUI.
#include "gateway_settings.h"
#include "identity_sync.h"
#include "idsync_options.h"
#include "idsync_paths.h"
#include "messages.h"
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
    const ParsedIdsyncOptions parsed = parse_idsync_options(argc, argv);
    switch (parsed.action) {
        case IdsyncCommand::help:
            print_text(TextStream::out, idsync_usage_text());
            return 0;
        case IdsyncCommand::version:
            outputf("station-id-sync %s", gw_settings::version);
            return 0;
        case IdsyncCommand::usage_error:
            errorf("%s", parsed.error.c_str());
            print_text(TextStream::err, "Try 'station-id-sync --help' for more information.\n");
            return kUsageError;
        case IdsyncCommand::run:
            break;
    }
    const SyncMode mode = parsed.options.mode;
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
