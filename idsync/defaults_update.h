// Storing the gateway EUI in the defaults file.
#pragma once

#include "idsync_paths.h"

/// Sets LORA_LRWGW_ID to `text` in the defaults file: its table is loaded,
/// every LORA_LRWGW_ID entry removed, the new one appended, and the whole saved
/// to "<defaults>.<pid>", flushed to disk and renamed onto the defaults file,
/// whose folder is then flushed too; a reader, or a power cut, sees the old
/// file or the new one, never a partial one. A missing or unreadable defaults
/// file is left alone (not created). The new file keeps the permissions of the
/// old one. When the save, the flush or the rename
/// fails, the temporary file is removed and the defaults file stays as it was.
/// Temporary files "<defaults>.<digits>" that earlier runs left behind when
/// they were stopped before their rename are removed before the save.
/// Prints nothing; there is no result, the run goes on either way.
void update_defaults_id(const IdsyncPaths& paths, const char* text);
