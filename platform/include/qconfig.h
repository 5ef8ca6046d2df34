// Our declarations of the gateway's configuration-table libraries: the table
// and its operations (libqlibc.so.2) and the configuration-file parser
// (libqlibcext.so.2, which needs the first).
//
// A table holds the lines of a configuration file in their order. A line of
// the form name<sep>value is an entry; every other line (comments starting
// with '#', blank lines, lines without the separator, lines holding a NUL
// byte) is kept as it stands, so that a save writes back every line it did not
// change byte for byte, line endings (LF or CRLF, or none on the last line)
// included.
#pragma once

#include <cstdint>

extern "C" {

/// A configuration table; made by qconfig_parse_file_2, released with
/// qconfig_table_free.
struct qconfig_table;

/// Flag of qconfig_parse_file_2: blanks (spaces and tabs) around an entry's
/// name and value are not part of them, so " KEY = value " is the entry KEY
/// with the value "value". Without it, name and value are taken exactly as
/// they stand between the line's start, its first separator and its end.
#define QCONFIG_TRIM_BLANKS 1

/// Reads the configuration file at `path` and appends its lines to `table`,
/// or to a new table when `table` is NULL. An entry is a line whose first
/// `sep` has a non-empty name before it; a line whose first non-blank
/// character is '#' is a comment. The line ending (LF, or CR LF) is not part of
/// the value. `flags` is 0 or QCONFIG_TRIM_BLANKS; other bits are refused.
/// Returns the table (the new one, or `table`), or NULL when the file cannot be
/// read (missing, a folder, a read error) or memory runs out; `table`, when
/// given, is then left as it was and still belongs to the caller.
qconfig_table* qconfig_parse_file_2(qconfig_table* table, const char* path, char sep,
                                    int32_t flags);

/// Removes every entry named `name`. Returns how many were removed (0 when
/// there was none), -1 on a NULL argument.
int32_t qconfig_table_remove(qconfig_table* table, const char* name);

/// Appends the entry `name`<sep>`value` as a new last line (ended with LF; an
/// unterminated last line is ended with LF first). Refuses (-1, nothing
/// changed) a name or value that the parser would not read back as the same
/// entry: an empty name, a name holding the separator, CR or LF or starting
/// with '#', a value holding LF or ending in CR, and, in a table parsed with
/// QCONFIG_TRIM_BLANKS, blanks at either end of the name or the value.
/// Returns 0 on success.
int32_t qconfig_table_put_str(qconfig_table* table, const char* name, const char* value);

/// Writes every line of the table, in order, to `path` (created with mode 0666
/// less the umask, or truncated). `sep` must be the table's separator; no
/// `flags` are defined, pass 0. Returns 0 when every byte was written and the
/// file closed without error, -1 otherwise (whatever was written stays).
int32_t qconfig_table_save(const qconfig_table* table, const char* path, char sep, int32_t flags);

/// Releases the table and everything in it; NULL is ignored.
void qconfig_table_free(qconfig_table* table);

}  // extern "C"
