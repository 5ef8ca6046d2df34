// nodelist-upload <file>: registers the devices of a node list with the
// gateway's network server, stopping at the first line that fails.
#include "messages.h"
#include "standard_streams.h"
#include "upload_paths.h"
#include "upload_run.h"

int main(int argc, char** argv) {
    set_program_name("nodelist-upload");
    guard_standard_streams();
    // No node list named: nothing to do, and nothing is said.
    if (argc < 2) {
        return -1;
    }
    const int result = run_upload(default_upload_paths(), argv[1]);
    return result == 0 ? 0 : -1;
}
