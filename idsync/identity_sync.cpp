#include "identity_sync.h"

#include <cstdio>
#include <cstring>

#include "defaults_update.h"
#include "eui.h"
#include "gateway_db.h"

void sync_gateway_identity(const IdsyncPaths& paths) {
    char text[kEuiTextSize] = {};
    if (derive_gateway_eui(paths, text) != 0) {
        return;
    }
    std::printf("mac = %s\n", text);
    std::fflush(stdout);
    if (std::strlen(text) > 11) {
        update_defaults_id(paths, text);
    }
    patch_gateway_db(paths, text);
}
