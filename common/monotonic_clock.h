// The clock that time limits and rates are measured against.
#pragma once

/// Milliseconds on the monotonic clock (CLOCK_MONOTONIC): unaffected by
/// changes of the wall clock, so only differences of two readings mean
/// anything.
long long now_ms();
