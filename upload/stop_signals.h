// SIGINT, SIGTERM and SIGHUP during a run: caught, so that the run stops
// at once (between two lines, or aborting the request in flight) and says
// where, then ends as the signal would have.
#pragma once

/// Catches the three signals: each sets a flag that stop_signal() reads. The
/// handlers stay in place (a second signal does not kill the run in the
/// middle of a line) and do not restart interrupted calls, so that a read
/// waiting for input returns. 0, or -1 when a handler could not be set.
int catch_stop_signals();

/// The first of the three signals received, 0 while none has come.
int stop_signal();

/// True once one of the signals has come; for LineReader.
bool stop_requested();

/// Ends the process by `signal` with its default action, so that the parent
/// sees the signal (a shell shows 128 plus its number); when that does not
/// end it, exits with 128 plus the number.
[[noreturn]] void end_by_signal(int signal);
