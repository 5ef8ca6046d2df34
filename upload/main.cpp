// nodelist-upload <file>: registers the devices of a node list with the
// gateway's network server, stopping at the first line that fails.
#include "messages.h"
#include "standard_streams.h"
#include "upload_paths.h"
#include "upload_run.h"

int main(int argc, char** argv) {
    set_program_name("nodelist-upload");
    guard_standard_streams();
    const int result = run_upload(default_upload_paths(), argc > 1 ? argv[1] : nullptr);
    return result == 0 ? 0 : -1;
}
