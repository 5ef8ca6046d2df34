// Makes many runs side by side, each in its own process (scenarios.h's
// start_run), and gathers their reports.
#pragma once

#include <vector>

#include "scenarios.h"

/// Makes every run, at most `jobs` at a time, and returns their reports in
/// the order of `requests`. A run whose process outlives twice its time limit
/// (and half a minute for the set-up) is killed and reported as a problem.
std::vector<RunReport> run_all(const std::vector<RunRequest>& requests, int jobs);
