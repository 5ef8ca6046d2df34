// Writing the gateway EUI into the network server's gateway table file, and
// the text-to-byte helpers that the program exports.
#pragma once

#include <cstdint>

#include "idsync_paths.h"

extern "C" {

/// Converts the hex text `text` (NUL-terminated, two digits per byte, first
/// pair first) into bytes at `out`, which holds `capacity` bytes. Sets *count
/// to the number of bytes the text stands for (length / 2), or to 0 when that
/// exceeds `capacity`. Returns 0, or -1 for an odd length (count not set),
/// too long a text, or a non-hex character (the bytes before it stay
/// converted). Bytes of `out` beyond those converted are never touched and the
/// output is not terminated.
int str2hex(const char* text, uint8_t* out, int32_t capacity, int32_t* count);

/// The value 0..15 of the hex digit `c` ('0'-'9', 'A'-'F', 'a'-'f'), 255 for
/// any other character.
int char2num(char c);

}  // extern "C"

/// Writes the 8 identifier bytes of `text` at offset 117 of "gateways.DCD" in
/// the network server's database folder: on the storage card when the setting
/// LORA_NS_DB_TO_SD is non-zero (and the card is mounted or its folder
/// exists), in internal storage otherwise. Only the identifier bytes that fall
/// inside the file are written, with one positioned write, and flushed to
/// disk; no other byte is rewritten and the file is never extended. Returns 0
/// when written, -1 when nothing was written (no card, a path too long, a text
/// that is not even-length hex of at most 16 digits, no file, a file of 117
/// bytes or fewer) or when the write, flush or close failed.
int patch_gateway_db(const IdsyncPaths& paths, const char* text);
