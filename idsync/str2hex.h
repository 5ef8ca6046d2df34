// The text-to-byte helpers that station-id-sync exports in its dynamic symbol
// table, and that the gateway table patch converts the EUI with.
#pragma once

#include <cstdint>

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
