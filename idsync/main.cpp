// station-id-sync: keeps the gateway's identity (its EUI) the same in the
// defaults file and in the network server's gateway table. Takes no
// arguments; exits with 0 whatever happens.
#include "identity_sync.h"
#include "idsync_paths.h"
#include "messages.h"
#include "standard_streams.h"

int main() {
    set_program_name("station-id-sync");
    guard_standard_streams();
    sync_gateway_identity(default_idsync_paths());
    return 0;
}
