// Messages to the person running a program: one line each on standard error,
// prefixed with the program's name ("nodelist-upload: ...").
#pragma once

/// Sets the prefix of every message; `name` must outlive the program's run.
void set_program_name(const char* name);

/// The prefix set by set_program_name ("" before).
const char* program_name();

/// Prints "<program>: <message>\n" on standard error.
void errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
