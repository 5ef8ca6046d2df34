// Messages to the person running a program: one line each, written in one
// go. errorf and warnf lines go to standard error, prefixed with the
// program's name ("nodelist-upload: ..."); the fixed messages that callers
// have always seen without the prefix keep their bytes through outputf and
// perrorf.
#pragma once

#include <string_view>

/// Sets the prefix of every message; `name` must outlive the program's run.
void set_program_name(const char* name);

/// The prefix set by set_program_name ("" before).
const char* program_name();

/// Prints "<program>: <message>\n" on standard error.
void errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints "<program>: warning: <message>\n" on standard error.
void warnf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints "<message>\n" on standard output, without the prefix. Returns true
/// when the line was written; false with errno set when it could not be (a
/// closed pipe, a full disk), for a caller that tells of it.
bool outputf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints "<prefix>: <the text of error_number>\n" on standard error, without
/// the program's name: the bytes perror(prefix) prints for that errno.
void perrorf(const char* prefix, int error_number);

/// Where print_text writes.
enum class TextStream { out, err };

/// Writes `text` (whole lines, such as a usage message) as it stands, in one
/// write, on the stream. True when every byte went out (after what the
/// stream held); false with errno set otherwise.
bool print_text(TextStream stream, std::string_view text);
