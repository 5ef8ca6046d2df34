// Parts of the host stand-in of libtolvark that its tests reach directly.
#pragma once

extern "C" {

/// 0 when `dir` is a mount point of this process's mount namespace (as
/// /proc/self/mountinfo lists it), -1 when it is not or cannot be told.
int tolvark_is_mount_point(const char* dir);

}  // extern "C"
