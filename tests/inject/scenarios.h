// The gateways that the fault-injection harness sets up, and one traced run of
// an installed program on one of them, inside fresh private namespaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fault_table.h"
#include "invariants.h"

enum class Program { idsync, upload };

/// One gateway set-up and the program run on it.
struct Scenario {
    const char* name;
    Program program;
    const char* description;
};

/// Every scenario, in the order they are run.
const std::vector<Scenario>& scenarios();
/// The scenario of that name, nullptr when there is none.
const Scenario* find_scenario(std::string_view name);

/// What one traced run left: its state (the member of its program), the
/// names in the folder to be watched before it, and strace's output.
struct RunReport {
    std::string problem;  ///< non-empty when the run could not be set up or made: why
    std::string trace;
    std::set<std::string> folder_before;
    IdsyncState idsync;
    UploadState upload;
};

/// How one run is made.
struct RunRequest {
    const Scenario* scenario = nullptr;
    bool inject = false;
    Injection injection;
    bool stack_traces = false;  ///< strace -k, for the good run that names the call sites
    int timeout_ms = 60000;
};

/// The strace command line of a run, as it is started inside the sandbox.
std::vector<std::string> traced_command(const RunRequest& request);

/// Makes the run in a new process inside fresh mount, network and pid
/// namespaces: lays out the gateway, starts the network-server stand-in for
/// nodelist-upload, runs the installed program under strace and collects what
/// it left. Returns that process's pid; it writes the serialized report to
/// `out_fd` and exits. -1 when it could not be started.
int start_run(const RunRequest& request, int out_fd);

/// The report that start_run's process wrote; `problem` is set when the text
/// is not one.
RunReport read_report(const std::string& text);

/// The expectations of a scenario: what its runs may leave, given its good run.
IdsyncExpectation idsync_expectation(const Scenario& scenario, const RunReport& good);
UploadExpectation upload_expectation(const Scenario& scenario, const RunReport& good);
