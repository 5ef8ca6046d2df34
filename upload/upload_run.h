// The run of nodelist-upload: the node list read line by line, each device
// checked and sent, the run stopped at the first line that fails.
#pragma once

#include "upload_paths.h"

/// Registers every device of the node list `file` (a path, never null) with
/// the network server of `paths`, stopping at the first line that fails.
/// Returns 0 when the whole file went through, -1 otherwise.
int run_upload(const UploadPaths& paths, const char* file);
