// What libqlibc.so.2 offers the parser in libqlibcext.so.2 beyond the public
// table operations of qconfig.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qconfig.h"

extern "C" {

/// A new, empty table with separator `sep` and parser flags `flags`
/// (QCONFIG_TRIM_BLANKS or 0); NULL when memory runs out or `flags` is unknown.
qconfig_table* qconfig_table_new(char sep, int32_t flags);

/// Splits `length` bytes of file text into lines (each ends after its LF; the
/// rest after the last LF, when not empty, is a last line without one) and
/// appends them all to `table`, or none of them. Returns 0, or -1 when memory
/// runs out.
int32_t qconfig_table_append_text(qconfig_table* table, const char* text, size_t length);

/// 0 when `table` was made with separator `sep` and parser flags `flags`.
int32_t qconfig_table_check_format(const qconfig_table* table, char sep, int32_t flags);

}  // extern "C"
