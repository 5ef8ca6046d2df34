/*
 * Derives the gateway EUI once, stops when there is none, and takes the same text to the defaults
 * file and the gateway table, looking or storing as the mode says, before both results are
 * reported together.
 */
#include "identity_sync.h"

#include "defaults_update.h"
#include "eui.h"
#include "gateway_db.h"
#include "idsync_messages.h"

SyncOutcome sync_gateway_identity(const IdsyncPaths& paths, SyncMode mode) {
    char text[kEuiTextSize] = {};
    const EuiResult eui = derive_gateway_eui(paths, text);
    tell_eui_problems(paths, eui);
    if (eui.source == EuiSource::none) {
        return SyncOutcome::no_eui;
    }
    if (mode == SyncMode::check) {
        const DefaultsLook defaults = look_defaults_id(paths);
        const TableLook table = look_gateway_db(paths, text);
        tell_differences(paths, text, defaults, table);
        // Both places must hold the EUI; one that could not be read counts as different.
        return holds_only_id(defaults, text) && table.outcome == TableLookOutcome::holds
                   ? SyncOutcome::in_step
                   : SyncOutcome::differs;
    }
    tell_eui(text);
    if (mode == SyncMode::dry_run) {
        const DefaultsLook defaults = look_defaults_id(paths);
        const TableLook table = look_gateway_db(paths, text);
        tell_dry_run(paths, text, eui.source, defaults, table);
    } else {
        // The table is patched even when the defaults file was refused.
        const DefaultsResult defaults = update_defaults_id(paths, text);
        const TableResult table = patch_gateway_db(paths, text);
        tell_store(paths, text, defaults, table);
    }
    return SyncOutcome::in_step;
}
