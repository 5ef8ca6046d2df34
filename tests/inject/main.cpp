// fault_inject: fails every system call of the installed programs in turn,
// under strace, and checks what each run left behind.
//
//   fault_inject [--exhaustive] [-j JOBS] [--scenario NAME]...
//   fault_inject --list [--scenario NAME]...
//   fault_inject --replay NAME SYSCALL:CALL:ERROR
//
// A good run of each scenario is traced first (strace -f -b execve -k); the
// program's calls are those from its first call in main on, the
// fcntl(0, F_GETFD) of guard_standard_streams(). Each call is then failed
// once with each error that its man page gives for it (fault_table.cpp), each
// time on a fresh gateway in fresh namespaces, and the invariants of
// invariants.cpp are checked on what the run left. The closing line is
// "N injections, M violations"; the exit status is 0 only when M is 0 and
// every run could be made.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fault_table.h"
#include "invariants.h"
#include "monotonic_clock.h"
#include "namespace.h"
#include "run_pool.h"
#include "scenarios.h"
#include "strace_record.h"
#include "test_paths.h"

namespace {

// What the command line asks for. The defaults describe a full run: an empty scenario_names stands
// for every scenario, jobs at 0 lets main choose a number, and an empty replay_scenario means that
// no single injection is replayed.
struct Options {
    bool exhaustive = false;
    bool list = false;
    int jobs = 0;
    std::vector<std::string> scenario_names;
    std::string replay_scenario;
    std::string replay_injection;
};

// Prints the reason, unless why is null, then the usage with the scenario names. It returns the
// exit status 2 so that a caller can end with "return usage(...)"; status 1 is left for runs that
// were made and broke an invariant, or could not be made.
int usage(const char* why) {
    if (why != nullptr) {
        (void)std::fprintf(stderr, "fault_inject: %s\n", why);
    }
    (void)std::fprintf(stderr,
                       "usage: fault_inject [--exhaustive] [-j JOBS] [--scenario NAME]...\n"
                       "       fault_inject --list [--scenario NAME]...\n"
                       "       fault_inject --replay NAME SYSCALL:CALL:ERROR\n"
                       "scenarios:");
    for (const Scenario& scenario : scenarios()) {
        (void)std::fprintf(stderr, "\n  %-16s %s", scenario.name, scenario.description);
    }
    (void)std::fprintf(stderr, "\n");
    return 2;
}

// Reads the words from left to right, and each option takes its own values by moving i past them.
// An option whose values are cut off, such as a last "-j", fails its bounds test and drops to the
// final else, so it is refused just like an unknown word. Options filled before the refusal stay
// filled.
bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exhaustive") {
            options.exhaustive = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "-j" && i + 1 < argc) {
            // strtol gives 0 for a word that is no number, and main turns every value of 0 or less
            // into its own choice of jobs.
            options.jobs = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (arg == "--scenario" && i + 1 < argc) {
            options.scenario_names.emplace_back(argv[++i]);
        } else if (arg == "--replay" && i + 2 < argc) {
            options.replay_scenario = argv[++i];
            options.replay_injection = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// Where the installed tree is seen inside the sandbox: the prefix of the
// programs' own frames in stack traces.
std::string stage_prefix() {
    // The closing slash ends the prefix at a folder boundary: "/x/stage/" does not match
    // "/x/stage2/bin/p", which "/x/stage" would.
    return gateway_stage_dir() + "/";
}

// Names the place of a call by up to three of the programs' own frames, in the order own_frames
// gives them: frames a, b, c, d become "a < b < c". A call with no such frame gets a fixed text,
// so the report line is not left empty.
std::string site_of(const TracedCall& call) {
    std::vector<std::string> frames = own_frames(call, stage_prefix());
    // The test is needed because resize would also lengthen a shorter list, adding empty frames to
    // the text.
    if (frames.size() > 3) {
        frames.resize(3);
    }
    std::string out;
    for (const std::string& frame : frames) {
        out += (out.empty() ? "" : " < ") + frame;
    }
    return out.empty() ? "(no frame of the programs)" : out;
}

// The size counts the bytes kept, not the length of the result: with the default, 140 bytes come
// back unchanged, while 141 are cut to 140 and the dots make it 143.
std::string shorten(const std::string& text, std::size_t size = 140) {
    return text.size() <= size ? text : text.substr(0, size) + "...";
}

std::string call_text(const TracedCall& call) {
    return shorten(call.name + "(" + call.args + ") = " + call.result);
}

// One scenario's good run and what follows from it.
struct Baseline {
    // Not owned: the scenario must outlive the baseline.
    const Scenario* scenario = nullptr;
    RunReport good;
    TraceRecord record;
    IdsyncExpectation idsync;
    UploadExpectation upload;
    // Each entry's call_index points into record.calls, so an injection has meaning only together
    // with the record of the same baseline.
    std::vector<Injection> plan;
    // Empty when the baseline can be used. When it is set, make_baseline returned early and the
    // expectation and the plan were not filled, so callers must test it before they use either.
    std::string problem;
};

// Judges a run by the invariants of its scenario's program. Both the good run and the injected
// ones pass through here, so they are held to the same rules and differ only in the options.
std::vector<std::string> check(const Baseline& base, const RunReport& report,
                               const CheckOptions& options) {
    if (base.scenario->program == Program::idsync) {
        // The expectation is copied because its folder listing must be the one taken before this
        // very run: each run has a gateway of its own, so the listing from the good run does not
        // serve. The shared baseline stays unchanged.
        IdsyncExpectation expect = base.idsync;
        expect.folder_before = report.folder_before;
        return check_idsync(expect, report.idsync, options);
    }
    UploadExpectation expect = base.upload;
    expect.folder_before = report.folder_before;
    return check_upload(expect, report.upload, options);
}

// How an injected run is judged: an EINTR must change nothing; a fault that
// stays in write() silences standard error too; a failed fsync must be told.
CheckOptions options_for(const Injection& injection) {
    CheckOptions options;
    options.same_as_good = injection.error == "EINTR";
    options.stderr_may_fail =
        injection.persistent && (injection.syscall == "write" || injection.syscall == "writev");
    // An EINTR on fsync is not counted as a failed sync: same_as_good already demands the good
    // run's outcome for it. An fsync failing with EIO, for example, sets sync_failed and leaves
    // same_as_good off.
    options.sync_failed = injection.error != "EINTR" &&
                          (injection.syscall == "fsync" || injection.syscall == "fdatasync");
    return options;
}

// The good run must itself be good: the identity stored, or the list sent
// as far as it is valid.
std::vector<std::string> check_good_run(const Baseline& base) {
    // The default options ask for the full invariants, with no allowance for a silent standard
    // error. The tests below add what only a run without a fault must reach.
    std::vector<std::string> out = check(base, base.good, {});
    if (base.scenario->program == Program::idsync) {
        const IdsyncState& s = base.good.idsync;
        if (s.defaults != base.idsync.new_defaults ||
            s.table != table_with_eui(base.idsync.old_table, base.idsync.eui) ||
            s.run.out != "mac = " + base.idsync.eui + "\n") {
            out.push_back("the good run did not print and store the EUI " + base.idsync.eui);
        }
    } else {
        // One line that is neither blank nor a valid device is enough to expect 255 instead of 0.
        // An empty list counts as all valid, since all_of is true when there is nothing to test.
        const bool all_valid = std::all_of(base.upload.lines.begin(), base.upload.lines.end(),
                                           [](const ListLine& l) { return l.blank || l.device; });
        if (base.good.upload.run.exit_code != (all_valid ? 0 : 255)) {
            out.push_back("the good run's exit status is " +
                          std::to_string(base.good.upload.run.exit_code));
        }
    }
    return out;
}

// Turns a good run into what its injections are planned from and judged by. The steps build on one
// another: a run that was made, then a trace that parses, then the anchor in it. The first that
// fails leaves its reason in problem and ends the work.
Baseline make_baseline(const Scenario& scenario, const RunReport& good, bool exhaustive) {
    Baseline base;
    base.scenario = &scenario;
    base.good = good;
    if (!good.problem.empty()) {
        base.problem = good.problem;
        return base;
    }
    const auto record = parse_trace(good.trace);
    if (!record) {
        base.problem = "the good run's trace holds no call";
        return base;
    }
    base.record = *record;
    // The anchor is an index into calls, so one at or past the end means that the first call of
    // main was not found. Without it the loader's calls cannot be told from the program's own.
    if (base.record.anchor >= base.record.calls.size()) {
        base.problem = "the good run's trace has no fcntl(0, F_GETFD), the first call of main (" +
                       std::to_string(base.record.calls.size()) + " calls; stderr: \"" +
                       good.idsync.run.err + good.upload.run.err + "\")";
        return base;
    }
    if (scenario.program == Program::idsync) {
        base.idsync = idsync_expectation(scenario, good);
    } else {
        base.upload = upload_expectation(scenario, good);
    }
    // With exhaustive set, plan_injections may choose differently from the default mode; replay
    // therefore always asks for the exhaustive plan.
    base.plan = plan_injections(base.record, exhaustive);
    return base;
}

// Gives the scenarios in the order named, or all of them when none is named. A name given twice is
// run twice. The pointers are kept for the whole run, so what scenarios() and find_scenario hand
// out must live that long.
std::vector<const Scenario*> chosen_scenarios(const Options& options) {
    std::vector<const Scenario*> out;
    if (options.scenario_names.empty()) {
        for (const Scenario& scenario : scenarios()) {
            out.push_back(&scenario);
        }
        return out;
    }
    for (const std::string& name : options.scenario_names) {
        if (const Scenario* scenario = find_scenario(name)) {
            out.push_back(scenario);
        } else {
            // A null marks an unknown name. main must look for it before the list goes on, because
            // baselines_for dereferences every entry.
            out.push_back(nullptr);
        }
    }
    return out;
}

// Makes all the good runs in one batch, then one baseline from each. The result has the same order
// and length as chosen, which replay relies on when it takes the front.
std::vector<Baseline> baselines_for(const std::vector<const Scenario*>& chosen, bool exhaustive,
                                    int jobs) {
    std::vector<RunRequest> requests;
    for (const Scenario* scenario : chosen) {
        RunRequest request;
        request.scenario = scenario;
        // The stacks are asked for here and not in the injected requests, so the site of a fault
        // is taken from the good run's call.
        request.stack_traces = true;
        requests.push_back(request);
    }
    const std::vector<RunReport> goods = run_all(requests, jobs);
    std::vector<Baseline> out;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        // Pairs by position: run_all must return its reports in the order of the requests.
        out.push_back(make_baseline(*chosen[i], goods[i], exhaustive));
    }
    return out;
}

// The words after "scripts/inject" are in the form that parse_options and parse_injection read
// back, so a printed line can be run as it stands.
std::string replay_command(const Scenario& scenario, const Injection& injection) {
    return "scripts/inject --replay " + std::string(scenario.name) + " " +
           injection_text(injection);
}

// The injected calls of a run, from its own trace.
std::vector<TracedCall> injected_calls(const RunReport& report) {
    // Stays empty both when the trace cannot be parsed and when no call in it was injected; judge
    // counts either as a fault that did not land.
    std::vector<TracedCall> out;
    if (const auto record = parse_trace(report.trace)) {
        for (const TracedCall& call : record->calls) {
            if (call.injected) {
                out.push_back(call);
            }
        }
    }
    return out;
}

int list_calls(const std::vector<Baseline>& bases) {
    for (const Baseline& base : bases) {
        std::printf("== %s: %s\n", base.scenario->name, base.scenario->description);
        if (!base.problem.empty()) {
            std::printf("   cannot be run: %s\n", base.problem.c_str());
            continue;
        }
        // Groups the plan by call, since one call can have several errors to be failed with, and
        // the listing shows them on one line.
        std::map<std::size_t, std::vector<std::string>> errors;
        for (const Injection& injection : base.plan) {
            errors[injection.call_index].push_back(injection_text(injection));
        }
        for (std::size_t index : program_calls(base.record)) {
            const TracedCall& call = base.record.calls[index];
            std::string faults;
            // For a call without an injection, operator[] adds an empty list, and the line then
            // ends in "(none fits)".
            for (const std::string& text : errors[index]) {
                faults += " " + text;
            }
            std::printf("%5d %s\n      site: %s\n      injections:%s\n", call.pid,
                        call_text(call).c_str(), site_of(call).c_str(),
                        faults.empty() ? " (none fits)" : faults.c_str());
        }
    }
    return 0;
}

void show(const char* what, const std::string& text) {
    std::printf("  %s: %s\n", what, shorten(text, 2000).c_str());
}

void show_run(const RunOutcome& run) {
    std::printf("  exit %d signal %d%s\n", run.exit_code, run.signal,
                run.timed_out ? " (timed out)" : "");
    show("stdout", run.out);
    show("stderr", run.err);
}

void print_state(const Baseline& base, const RunReport& report) {
    if (base.scenario->program == Program::idsync) {
        const IdsyncState& s = report.idsync;
        show_run(s.run);
        show("defaults", s.defaults_present ? s.defaults : "(missing)");
        const bool table_new = s.table == table_with_eui(base.idsync.old_table, base.idsync.eui);
        // The order of the tests matters: if the old table already held the EUI, the patched table
        // equals it, and "as before" is printed.
        show("table", !s.table_present                   ? "(missing)"
                      : s.table == base.idsync.old_table ? "as before"
                      : table_new                        ? "patched with the EUI"
                                                         : "changed otherwise");
        return;
    }
    const UploadState& s = report.upload;
    show_run(s.run);
    show("record", s.record_present ? s.record : "(none)");
    std::string held;
    for (const std::string& key : s.server.held) {
        const auto it = s.server.accepted.find(key);
        // A key that the server holds but for which it counted no accepted POST is shown as "x0".
        held += key + " x" + std::to_string(it == s.server.accepted.end() ? 0 : it->second) + " ";
    }
    show("server holds (key x times accepted)", held);
}

// Makes the good run afresh, then one run with the given fault, and prints the whole state whether
// or not an invariant broke. It returns 0 when all hold, 1 when one breaks or a run cannot be
// made, and 2 through usage for bad arguments.
int replay(const Options& options) {
    const Scenario* scenario = find_scenario(options.replay_scenario);
    Injection injection;
    if (scenario == nullptr || !parse_injection(options.replay_injection, injection)) {
        return usage("--replay needs a scenario name and SYSCALL:CALL:ERROR");
    }
    // The exhaustive plan is used whatever the options say, so that an injection printed in either
    // mode can be looked up below.
    std::vector<Baseline> bases = baselines_for({scenario}, true, 1);
    const Baseline& base = bases.front();
    if (!base.problem.empty()) {
        std::printf("the good run cannot be made: %s\n", base.problem.c_str());
        return 1;
    }
    for (const Injection& planned : base.plan) {
        // The error is not compared, because the call and its stack are the same for every error.
        // If nothing in the plan matches, the loop prints nothing and the injection is still
        // tried.
        if (planned.syscall == injection.syscall && planned.ordinal == injection.ordinal) {
            const TracedCall& call = base.record.calls[planned.call_index];
            std::printf("the good run's call: %s\n  site: %s\n", call_text(call).c_str(),
                        site_of(call).c_str());
            for (const std::string& frame : call.stack) {
                std::printf("    %s\n", shorten(frame, 200).c_str());
            }
            break;
        }
    }
    RunRequest request;
    request.scenario = scenario;
    request.inject = true;
    request.injection = injection;
    std::string command;
    for (const std::string& word : traced_command(request)) {
        command += (command.empty() ? "" : " ") + word;
    }
    std::printf("in fresh namespaces: %s\n", command.c_str());
    // The report is copied out of the list, which lasts only to the end of this statement.
    const RunReport report = run_all({request}, 1).front();
    if (!report.problem.empty()) {
        std::printf("the run cannot be made: %s\n", report.problem.c_str());
        return 1;
    }
    for (const TracedCall& call : injected_calls(report)) {
        std::printf("injected: %s\n", call_text(call).c_str());
    }
    print_state(base, report);
    const std::vector<std::string> problems = check(base, report, options_for(injection));
    for (const std::string& problem : problems) {
        std::printf("  VIOLATION: %s\n", problem.c_str());
    }
    // Counts the run and not the sentences, as judge does: three broken invariants still make one
    // violation.
    std::printf("1 injections, %zu violations\n", problems.empty() ? 0 : std::size_t{1});
    return problems.empty() ? 0 : 1;
}

// What the runs came to.
struct Tally {
    std::size_t injections = 0;
    std::size_t violations = 0;
    std::size_t not_landed = 0;
    std::size_t elsewhere = 0;
    int failures = 0;  // runs that could not be made
};

// Judges one injected run and prints its violation, if any.
void judge(const Baseline& base, const Injection& injection, const RunReport& report,
           Tally& tally) {
    const std::string where = std::string(base.scenario->name) + " " + injection_text(injection);
    ++tally.injections;
    if (!report.problem.empty()) {
        std::printf("FAILED %s: the run cannot be made: %s\n", where.c_str(),
                    report.problem.c_str());
        ++tally.failures;
        return;
    }
    const std::vector<TracedCall> hit = injected_calls(report);
    if (hit.empty()) {
        std::printf("NOT LANDED %s: the run did not reach that call; replay: %s\n", where.c_str(),
                    replay_command(*base.scenario, injection).c_str());
        ++tally.not_landed;
        return;
    }
    // Timing can change how many calls of a kind come before (a read that
    // gets its data in one piece or two): the fault then falls on another
    // call, which the invariants must survive just as well.
    const TracedCall& planned = base.record.calls[injection.call_index];
    // Only the first call hit is compared with the plan. With a persistent fault the later ones
    // are other calls by nature.
    const bool as_planned = call_signature(hit.front()) == call_signature(planned);
    tally.elsewhere += as_planned ? 0 : 1;
    const std::vector<std::string> problems = check(base, report, options_for(injection));
    if (problems.empty()) {
        return;
    }
    ++tally.violations;
    // When the fault fell on another call, the planned call's site would mislead, so the text
    // names the call that was missed instead.
    const std::string site = as_planned
                                 ? site_of(planned)
                                 : "not the good run's " + call_text(planned) + "; replay to see";
    std::printf("VIOLATION %s\n  call: %s\n  site: %s\n", where.c_str(),
                call_text(hit.front()).c_str(), site.c_str());
    if (injection.persistent) {
        std::printf("  (the fault stayed: %zu calls failed)\n", hit.size());
    } else if (hit.size() > 1) {
        std::printf("  (strace counts per tracee: %zu calls were failed)\n", hit.size());
    }
    for (const std::string& problem : problems) {
        std::printf("  - %s\n", problem.c_str());
    }
    std::printf("  replay: %s\n", replay_command(*base.scenario, injection).c_str());
}

// Works in two batches: first all good runs, then the injected runs of every usable scenario
// together, so the jobs are shared across scenarios. Judging starts when the second batch has
// ended, and the output follows the plan's order and not the order in which runs finished.
int run_everything(const Options& options, const std::vector<const Scenario*>& chosen) {
    const long long start = now_ms();
    const std::vector<Baseline> bases = baselines_for(chosen, options.exhaustive, options.jobs);
    if (options.list) {
        return list_calls(bases);
    }
    Tally tally;
    std::vector<RunRequest> requests;
    // owners[i] tells whose request requests[i] is, so both lists must grow together. The pointers
    // lead into bases and the plans in it, which are const and therefore do not move before the
    // reports are judged.
    std::vector<std::pair<const Baseline*, const Injection*>> owners;
    for (const Baseline& base : bases) {
        if (!base.problem.empty()) {
            std::printf("%s: cannot be run: %s\n", base.scenario->name, base.problem.c_str());
            // A scenario without a good run adds one failure, which makes the exit status 1 while
            // the other scenarios still run.
            ++tally.failures;
            continue;
        }
        // Here each broken invariant counts as a violation of its own, unlike in judge, so the
        // closing line can show violations with 0 injections. The scenario's injections are made
        // all the same.
        for (const std::string& problem : check_good_run(base)) {
            std::printf("VIOLATION %s, no injection: %s\n", base.scenario->name, problem.c_str());
            ++tally.violations;
        }
        std::printf("%s: %zu calls of the program, %zu injections\n", base.scenario->name,
                    program_calls(base.record).size(), base.plan.size());
        for (const Injection& injection : base.plan) {
            RunRequest request;
            request.scenario = base.scenario;
            request.inject = true;
            request.injection = injection;
            requests.push_back(request);
            owners.emplace_back(&base, &injection);
        }
    }
    const std::vector<RunReport> reports = run_all(requests, options.jobs);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        judge(*owners[i].first, *owners[i].second, reports[i], tally);
    }
    const double seconds = static_cast<double>(now_ms() - start) / 1000.0;
    std::printf(
        "%s mode, %d jobs, %.1f s; %zu did not reach their call, %zu fell on another call, "
        "%d could not be run\n",
        options.exhaustive ? "exhaustive" : "default", options.jobs, seconds, tally.not_landed,
        tally.elsewhere, tally.failures);
    std::printf("%zu injections, %zu violations\n", tally.injections, tally.violations);
    return tally.violations == 0 && tally.failures == 0 ? 0 : 1;
}

bool programs_installed() {
    const std::string stage = std::string(test_paths::build_dir) + "/stage/bin/";
    // Stops at the first program that is missing or cannot be executed, and prints the install
    // command for it.
    for (const char* program : {"station-id-sync", "nodelist-upload"}) {
        if (::access((stage + program).c_str(), X_OK) != 0) {
            (void)std::fprintf(
                stderr,
                "fault_inject: %s%s is not installed (cmake --install %s --prefix %s/stage)\n",
                stage.c_str(), program, test_paths::build_dir, test_paths::build_dir);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        return usage("unknown or incomplete option");
    }
    if (options.jobs <= 0) {
        constexpr long kMostJobs = 8;
        // sysconf gives -1 when the number is unknown, which the clamp lifts to 1; 4 processors
        // give 4 jobs and 64 give 8. A positive -j does not come through here and may exceed 8.
        options.jobs = static_cast<int>(std::clamp(::sysconf(_SC_NPROCESSORS_ONLN), 1L, kMostJobs));
    }
    if (!programs_installed()) {
        return 2;
    }
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A replay takes precedence: --list, --scenario and -j have no effect beside it.
    if (!options.replay_scenario.empty()) {
        return replay(options);
    }
    const std::vector<const Scenario*> chosen = chosen_scenarios(options);
    // Unknown names are refused before any run is made, so a misspelt one does not cost the time
    // of the others.
    if (std::find(chosen.begin(), chosen.end(), nullptr) != chosen.end()) {
        return usage("unknown scenario");
    }
    return run_everything(options, chosen);
}
