// The error record: a short report of the line that stopped a run (or, with
// --keep-going, of every line that failed), left for whoever started it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node_line.h"

/// One failing line's block of the record, exactly: the message line of
/// `form` (naming the line number and, for the device forms, the key field),
/// "\n", the line as cut, "\n", "\n".
std::string error_record_text(RecordForm form, std::int64_t line_number, std::string_view key_field,
                              std::string_view line_text);
