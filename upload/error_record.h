// The error record: a short report of the line that stopped a run, left for
// whoever started it.
#pragma once

#include <string>
#include <string_view>

#include "node_line.h"

/// The record's exact content: the message line of `form` (naming the line
/// number and, for the device forms, the key field), "\n", the line as cut,
/// "\n", "\n".
std::string error_record_text(RecordForm form, int line_number, std::string_view key_field,
                              std::string_view line_text);

/// Replaces the file at `path` with the record. The text goes into a new file
/// with an unpredictable name and mode 0600 in the same folder, which is then
/// renamed onto `path`: whatever was there (a file, a symlink) is replaced,
/// never followed or written through. Returns 0, or -1 with errno set and no
/// temporary file left behind.
int write_error_record(const std::string& path, RecordForm form, int line_number,
                       std::string_view key_field, std::string_view line_text);
