// What both programs do first: make sure that descriptors 0, 1 and 2 are open
// and that a closed pipe on standard output or error cannot kill the run.
#pragma once

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no descriptor the program opens later takes the place of a standard stream
/// (and is then written to, or replaced in a child, by mistake). Ignores
/// SIGPIPE: a write to a closed pipe then fails with EPIPE, which the caller
/// sees and reports, instead of ending the process. Returns 0, or -1 when a
/// closed standard descriptor could not be replaced.
int guard_standard_streams();
