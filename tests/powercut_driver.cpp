// Helper of powercut_test: updates LORA_LRWGW_ID in the defaults file named
// by argv[1] to argv[2], over and over, until it is killed. It says "ready" on
// standard output once, just before the first update, so that the test's
// random kill lands among the updates and not in the program's start-up.
// Only the first update writes (the later ones find the value there), so the
// driver first runs two updates of a copy in the warm-up folder argv[3]: the
// update that the test kills then runs as fast as the one it measured, and
// not at the pace of code run for the first time (slow under an emulator).
#include <time.h>

#include <cstdio>
#include <string>

#include "defaults_update.h"
#include "handles.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        (void)std::fputs("usage: powercut_driver DEFAULTS VALUE WARM-UP-FOLDER\n", stderr);
        return 2;
    }
    IdsyncPaths warm_up;
    warm_up.defaults_file = std::string(argv[3]) + "/defaults";
    FilePtr copy(std::fopen(warm_up.defaults_file.c_str(), "w"));
    if (!copy || std::fputs("LORA_LRWGW_ID=0000000000000000\n", copy.get()) < 0 ||
        std::fclose(copy.release()) != 0) {
        return 1;
    }
    (void)update_defaults_id(warm_up, "1111111111111111");
    (void)update_defaults_id(warm_up, argv[2]);
    IdsyncPaths paths;
    paths.defaults_file = argv[1];
    if (std::fputs("ready\n", stdout) < 0 || std::fflush(stdout) != 0) {
        return 1;
    }
    // Never runs away should the test fail to kill it: stop after 10 seconds.
    const time_t stop_at = time(nullptr) + 10;
    while (time(nullptr) < stop_at) {
        update_defaults_id(paths, argv[2]);
    }
    return 0;
}
