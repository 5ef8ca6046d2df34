// Our declarations of the gateway platform library libtolvark (soname
// libtolvark.so.1): the settings lookup and the storage-card mount check.
#pragma once

#include <cstddef>

extern "C" {

/// Looks up `key` in the KEY=VALUE settings file at `path` and copies its value
/// into `buffer` as NUL-terminated text cut to `size - 1` bytes. A missing file
/// or key leaves the buffer untouched. Returns 0 when the key was found and -1
/// otherwise; callers that only look at the buffer may ignore it.
int get_user_module_env(const char* path, const char* key, char* buffer, size_t size);

/// Tells whether the storage card is mounted: 0 when its directory is a mount
/// point, -1 when it is not. `storage` is the storage setting's value; the
/// card's directory is the platform's own.
int check_mount(int storage);

}  // extern "C"
