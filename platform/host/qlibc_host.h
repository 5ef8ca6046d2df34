// What the stand-in libqlibc.so.2 offers beyond the table operations of
// qconfig.h: what its parser in libqlibcext.so.2 builds on, and lookups for the
// stand-ins' own tests. The gateway's library is not known to have these, so
// the programs never call them.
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

/// The value of the first entry named `name`, or NULL when there is none.
/// Valid until the table is changed or freed.
const char* qconfig_table_get_str(const qconfig_table* table, const char* name);

/// The number of entries (not of lines) in the table; 0 for NULL.
int32_t qconfig_table_entry_count(const qconfig_table* table);

/// The name and value of the entry at `index` (0 is the first entry in line
/// order). Returns 0, or -1 when `index` is out of range. Valid until the
/// table is changed or freed.
int32_t qconfig_table_entry(const qconfig_table* table, int32_t index, const char** name,
                            const char** value);

/// 0 when `table` was made with separator `sep` and parser flags `flags`.
int32_t qconfig_table_check_format(const qconfig_table* table, char sep, int32_t flags);

}  // extern "C"
