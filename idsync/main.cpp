// station-id-sync: keeps the gateway's identity (its EUI) the same in the
// defaults file and in the network server's gateway table. The plain run
// exits with 0 whatever happens; --check tells by its exit status whether
// both places hold the EUI.
#include "command_line.h"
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
    if (const auto status = answer_command_line(parsed.action, parsed.error,
                                                {.help = idsync_usage_text(),
                                                 .version = gw_settings::version,
                                                 .usage_error_status = kUsageError})) {
        return *status;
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
