// Helper of powercut_test: updates LORA_LRWGW_ID in the defaults file named
// by argv[1] to argv[2], over and over, until it is killed. It says "ready" on
// standard output once, just before the first update, so that the test's
// random kill lands among the updates and not in the program's start-up.
#include <time.h>

#include <cstdio>

#include "defaults_update.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fputs("usage: powercut_driver DEFAULTS VALUE\n", stderr);
        return 2;
    }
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
