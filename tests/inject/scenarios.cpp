/*
 * Builds a throwaway gateway, runs one program on it under strace and carries the result back to
 * the harness as JSON. start_run forks twice: the outer process enters the namespaces, and the
 * inner one lays out files, network and server, runs the program and writes the report to
 * descriptor 3. In the harness process, read_report turns that text back into a RunReport. The
 * expectation functions build on the same constants and list lines as the layout code, so a change
 * to what is laid out changes what is expected as well.
 */
#include "scenarios.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "gateway_settings.h"
#include "hex_digit.h"
#include "namespace.h"
#include "netserver.h"
#include "path_text.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using Json = nlohmann::json;

// The gateway's identity in the boot environment and on eth0.
constexpr char kBootEui[] = "021A2BFFFE3C4D5E";  // ethaddr=02:1a:2b:3c:4d:5e
// The MAC address with FFFE put between its third and fourth bytes and no bit flipped: 0a:11:22 +
// FFFE + 33:44:55. It must stay in step with the address given to "ip link add" in lay_out_idsync.
constexpr char kEth0Eui[] = "0A1122FFFE334455";  // eth0 at 0a:11:22:33:44:55
// defaults_with spells out these lines again without the LORA_LRWGW_ID one, so the two have to be
// changed together.
constexpr char kDefaultsBefore[] =
    "# Gateway defaults, written at the factory\n"
    "LORA_LRWGW_ID=00000000000000AA\n"
    "\n"
    "LORA_REGION=EU868\n";
// One write of the whole environment, so that the program reads it in the
// same calls in every run.
constexpr char kBootTool[] =
    "#!/bin/sh\n"
    "printf 'bootdelay=3\\nethaddr=02:1a:2b:3c:4d:5e\\nipaddr=192.168.1.10\\n'\n";
constexpr char kList[] = "/opt/nodes.csv";
constexpr char kKey[] = "2B7E151628AED2A6ABF7158809CF4F3C";

// Where a scenario differs.
enum class Layout { boot_tool, storage_card, eth0_only, mixed_list, bad_last_line };

// The scenario's name alone picks the layout. A name without a branch here, such as idsync-boot,
// gets boot_tool, so a new scenario that needs another layout needs a branch too.
Layout layout_of(const Scenario& scenario) {
    const std::string_view name = scenario.name;
    if (name == "idsync-card") {
        return Layout::storage_card;
    }
    if (name == "idsync-eth0") {
        return Layout::eth0_only;
    }
    if (name == "upload-mixed") {
        return Layout::mixed_list;
    }
    if (name == "upload-bad-last") {
        return Layout::bad_last_line;
    }
    return Layout::boot_tool;
}

// The node list: ABP and OTAA devices, a blank line, an OTAA device whose
// AppEUI is a placeholder; and a line whose DevAddr is not hex at the end.
std::vector<ListLine> list_lines(Layout layout) {
    const std::string key = kKey;
    std::vector<ListLine> lines = {
        {"ABP,26011F01,class-a,port=2," + key + "," + key, false, "26011F01", true},
        {"OTAA,70B3D57ED0000002,class-a,join=1,70B3D57ED0000000," + key, false, "70B3D57ED0000002",
         true},
        {"", true, ""},
        {"ABP,26011F03,class-b,port=3," + key + "," + key, false, "26011F03", true},
        {"OTAA,70B3D57ED0000004,class-a,join=1,-," + key, false, "70B3D57ED0000004", true},
    };
    // The first five lines stay those of upload-mixed; the G in 26011G06 is what spoils this sixth
    // one.
    if (layout == Layout::bad_last_line) {
        lines.push_back(
            {"ABP,26011G06,class-a,port=2," + key + "," + key, false, "26011G06", false});
    }
    return lines;
}

// Nothing is put between base and "Mnesia.", so base has to end in a slash for the table to lie
// inside that folder.
std::string table_path(const std::string& base) {
    return base + "Mnesia." + gw_settings::ns_node_name + "/gateways.DCD";
}

// 300 bytes that change from byte to byte, so that any misplaced write shows.
std::string table_before() {
    std::string bytes(300, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte 0 is 5, byte 1 is 18 and byte 20 is (260 + 5) & 0xFF = 9. As 13 is odd, the pattern
        // repeats only after 256 bytes.
        bytes[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    }
    return bytes;
}

// The defaults file as a sync to `eui` leaves it: every old LORA_LRWGW_ID line
// removed, the new one appended, every other line kept.
std::string defaults_with(const std::string& eui) {
    // The old id line stood between the heading and the blank line, so these two now meet, and the
    // new id comes last.
    return "# Gateway defaults, written at the factory\n\nLORA_REGION=EU868\nLORA_LRWGW_ID=" + eui +
           "\n";
}

// Makes each parent in turn: for "/a/b/c" first "/a", then "/a/b". Failures there are ignored,
// since a parent that exists fails as well; only the last folder decides the result.
bool make_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    // A folder that was there already counts as made, while a plain file of that name does not.
    struct stat st {};
    return ::mkdir(path.c_str(), 0755) == 0 ||
           (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string first_executable(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    // With none of them executable the first path is returned all the same, so the failure shows
    // when the program is started. The list must not be empty.
    return *paths.begin();
}

std::string strace_program() {
    return first_executable({"/usr/bin/strace", "/bin/strace"});
}

std::string ip_program() {
    return first_executable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}

// Written by strace through -o and read back by run_here, both inside the sandbox's mounts.
constexpr char kTraceFile[] = "/mnt/trace";

// Takes two digits at a time, so "4a4b" gives two bytes and an odd digit at the end is dropped. A
// pair that holds no number makes std::stoi throw, which read_report catches.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Output may hold any bytes, but JSON strings must be UTF-8; hex carries the bytes through
// unchanged.
Json outcome_json(const ProcessResult& result) {
    return {{"timed_out", result.timed_out},
            {"exit_code", result.exit_code},
            {"signal", result.signal},
            {"out", hex_text(result.out)},
            {"err", hex_text(result.err)}};
}

RunOutcome outcome_from(const Json& json) {
    RunOutcome run;
    run.timed_out = json.value("timed_out", false);
    run.exit_code = json.value("exit_code", -1);
    run.signal = json.value("signal", 0);
    run.out = unhex(json.value("out", ""));
    run.err = unhex(json.value("err", ""));
    return run;
}

// Anything but an array gives an empty set, and repeated names fall together. An item that is not
// a string throws, to be caught in read_report.
std::set<std::string> set_from(const Json& json) {
    std::set<std::string> out;
    if (json.is_array()) {
        for (const Json& item : json) {
            out.insert(item.get<std::string>());
        }
    }
    return out;
}

// Lays out a gateway for station-id-sync; "" or what failed.
std::string lay_out_idsync(Layout layout) {
    if (std::string why = overlay_writable("/etc"); !why.empty()) {
        return why;
    }
    // A veth is made as a pair, hence peer0. Both ends belong to the private network namespace
    // that start_run entered, so an eth0 of the host is not touched.
    ProcessResult ip = run_process({ip_program(), "link", "add", "eth0", "address",
                                    "0a:11:22:33:44:55", "type", "veth", "peer", "name", "peer0"});
    if (ip.exit_code != 0) {
        return "ip link add eth0: " + ip.err;
    }
    // A sysfs of this network namespace, where /sys/class/net is its own eth0.
    if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return std::string("mounting /sys: ") + std::strerror(errno);
    }
    for (const char* file : {gw_settings::defaults_file, gw_settings::settings_file,
                             gw_settings::fw_printenv, gw_settings::fw_env_config}) {
        if (!make_folders(folder_of(file))) {
            return std::string("cannot make the folder of ") + file;
        }
    }
    std::string base = gw_settings::internal_db_base;
    if (layout == Layout::storage_card) {
        base = gw_settings::sd_dir;
        if (!make_folders(base)) {
            return "cannot make " + base;
        }
        // Mounted before the table is written, because a mount made afterwards would hide it.
        if (std::string why = mount_tmpfs(base); !why.empty()) {
            return why;
        }
    }
    // The setting has to agree with the place of the table: LORA_NS_DB_TO_SD=1 goes with sd_dir, 0
    // with internal_db_base.
    if (!make_folders(folder_of(table_path(base))) ||
        !write_file(table_path(base), table_before()) ||
        !write_file(gw_settings::defaults_file, kDefaultsBefore) ||
        !write_file(gw_settings::settings_file, layout == Layout::storage_card
                                                    ? "LORA_NS_DB_TO_SD=1\n"
                                                    : "LORA_NS_DB_TO_SD=0\n")) {
        return "cannot write the gateway's files";
    }
    // The eth0_only layout gets neither the tool nor its configuration, though their folders
    // exist. The tool is a shell script and needs mode 0755 to be run.
    if (layout != Layout::eth0_only &&
        (!write_file(gw_settings::fw_printenv, kBootTool, 0755) ||
         !write_file(gw_settings::fw_env_config, "/dev/mtd1 0x0000 0x4000 0x4000\n"))) {
        return "cannot write the boot tool";
    }
    return "";
}

// Must choose the same base as lay_out_idsync, or the table would be looked for where none was
// written.
std::string table_of(Layout layout) {
    return table_path(layout == Layout::storage_card ? gw_settings::sd_dir
                                                     : gw_settings::internal_db_base);
}

// The stand-in's three listings, boiled down; answered false when one failed.
Json server_view(const NetServer& server) {
    // Returned as it stands when a listing fails, so that a server which did not answer can be
    // told from one that holds nothing.
    Json view = {{"answered", false}, {"held", Json::array()}, {"accepted", Json::object()}};
    bool ok_nodes = false;
    bool ok_devices = false;
    bool ok_requests = false;
    // With exceptions off, text that is not JSON gives a discarded value, which fails the is_array
    // tests below.
    const Json nodes = Json::parse(server.get("/api/nodes", &ok_nodes), nullptr, false);
    const Json devices = Json::parse(server.get("/api/devices", &ok_devices), nullptr, false);
    const Json requests = Json::parse(server.get("/api/requests", &ok_requests), nullptr, false);
    if (!ok_nodes || !ok_devices || !ok_requests || !nodes.is_array() || !devices.is_array() ||
        !requests.is_array()) {
        return view;
    }
    // One case for all identifiers, so that "26011F01" from one listing and "26011f01" from
    // another get the same key.
    auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    for (const auto& [listing, member] : {std::pair{&nodes, "devaddr"}, {&devices, "deveui"}}) {
        for (const Json& device : *listing) {
            if (device.contains(member) && device[member].is_string()) {
                view["held"].push_back(lower(device[member].get<std::string>()));
            }
        }
    }
    std::map<std::string, int> accepted;
    for (const Json& request : requests) {
        // Only requests answered with 204 count as accepted.
        if (request.value("status", 0) != 204) {
            continue;
        }
        // The body is itself JSON, held as a string within the listing, and so needs a parse of
        // its own.
        const Json body = Json::parse(request.value("body", ""), nullptr, false);
        for (const char* member : {"devaddr", "deveui"}) {
            if (body.is_object() && body.contains(member) && body[member].is_string()) {
                // Counted rather than just noted, so that a repeat shows: two accepted requests
                // for 26011F01 give {"26011f01": 2}.
                ++accepted[lower(body[member].get<std::string>())];
            }
        }
    }
    view["accepted"] = accepted;
    view["answered"] = true;
    return view;
}

std::string list_text(Layout layout) {
    std::string text;
    for (const ListLine& line : list_lines(layout)) {
        text += line.text + "\n";
    }
    return text;
}

// This limit is for the traced command alone. The pool's deadline is more than twice as long, so
// that a command which hangs can normally be ended here and still be reported.
ProcessOptions run_options(const RunRequest& request) {
    ProcessOptions options;
    options.timeout_ms = request.timeout_ms;
    return options;
}

// station-id-sync on a gateway laid out for it; "" or what failed.
std::string run_idsync(const RunRequest& request, Layout layout, Json& report) {
    if (std::string why = lay_out_idsync(layout); !why.empty()) {
        return why;
    }
    const std::string folder = folder_of(gw_settings::defaults_file);
    // Listed after the layout and before the program starts, so that a name found only in the
    // later listing appeared during the run.
    report["folder_before"] = list_dir(folder);
    const ProcessResult result = run_process(traced_command(request), run_options(request));
    // The flags tell a file that cannot be read from an empty one, as both give empty text.
    bool defaults_ok = false;
    bool table_ok = false;
    const std::string defaults = read_file(gw_settings::defaults_file, &defaults_ok);
    const std::string table = read_file(table_of(layout), &table_ok);
    report["idsync"] = {{"run", outcome_json(result)},    {"defaults_present", defaults_ok},
                        {"defaults", hex_text(defaults)}, {"table_present", table_ok},
                        {"table", hex_text(table)},       {"folder", list_dir(folder)}};
    return "";
}

// nodelist-upload against a fresh stand-in on the API port; "" or what failed.
std::string run_upload(const RunRequest& request, Layout layout, Json& report) {
    if (!write_file(gw_settings::settings_file,
                    "LORA_LRNTS_USERNAME=admin\nLORA_LRNTS_PASSWORD=secret\n", 0600) ||
        !write_file(kList, list_text(layout))) {
        return "cannot write the settings file or the node list";
    }
    // Has to be up before the program starts, and stay up until server_view has fetched its
    // listings after the run.
    NetServer server;
    NetServerOptions options;
    options.port = gw_settings::api_port;
    if (std::string why = server.start(options); !why.empty()) {
        return why;
    }
    const std::string folder = folder_of(gw_settings::error_record);
    report["folder_before"] = list_dir(folder);
    const ProcessResult result = run_process(traced_command(request), run_options(request));
    report["upload"] = {{"run", outcome_json(result)},
                        {"record_present", path_exists(gw_settings::error_record)},
                        {"record", hex_text(read_file(gw_settings::error_record))},
                        {"record_folder", list_dir(folder)},
                        {"server", server_view(server)}};
    return "";
}

// The run itself, inside the namespaces; returns the serialized report.
Json run_here(const RunRequest& request) {
    Json report = {{"problem", ""}};
    // Checked before anything is mounted or written, so that a build with other paths ends here
    // with a problem.
    if (!std::string_view(gw_settings::defaults_file).starts_with("/opt/") ||
        !std::string_view(gw_settings::error_record).starts_with("/tmp/")) {
        report["problem"] = "this build's fixed paths lie under GATEWAY_ROOT, outside the sandbox";
        return report;
    }
    if (std::string why = make_gateway_sandbox(); !why.empty()) {
        report["problem"] = why;
        return report;
    }
    // A /proc of this pid namespace: strace -k reads the tracee's maps by its pid here.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        report["problem"] = std::string("mounting /proc: ") + std::strerror(errno);
        return report;
    }
    const Layout layout = layout_of(*request.scenario);
    const std::string why = request.scenario->program == Program::idsync
                                ? run_idsync(request, layout, report)
                                : run_upload(request, layout, report);
    // On a problem the trace is left out, and read_report gives an empty one.
    if (!why.empty()) {
        report["problem"] = why;
        return report;
    }
    report["trace"] = read_file(kTraceFile);
    return report;
}

}  // namespace

// The vector is static and const, so the pointers that find_scenario returns and RunRequest holds
// stay valid. layout_of goes by the names, so renaming one here can change its layout.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"idsync-boot", Program::idsync,
         "station-id-sync, address from the boot tool, table in internal storage"},
        {"upload-mixed", Program::upload,
         "nodelist-upload, ABP and OTAA devices and a blank line, all accepted"},
        {"upload-bad-last", Program::upload,
         "nodelist-upload, the same list and a line with a bad DevAddr at the end"},
        {"idsync-card", Program::idsync,
         "station-id-sync, address from the boot tool, table on the storage card"},
        {"idsync-eth0", Program::idsync, "station-id-sync, no boot tool, address from eth0"},
    };
    return all;
}

const Scenario* find_scenario(std::string_view name) {
    for (const Scenario& scenario : scenarios()) {
        if (name == scenario.name) {
            return &scenario;
        }
    }
    return nullptr;
}

// -f follows threads and children, and -b execve lets go of a process once it executes another
// program. -qq drops strace's own notes on exits, and -o keeps the trace out of the standard error
// that the report records.
std::vector<std::string> traced_command(const RunRequest& request) {
    std::vector<std::string> argv = {strace_program(), "-f", "-b", "execve", "-qq", "-o",
                                     kTraceFile};
    if (request.stack_traces) {
        argv.emplace_back("-k");
    }
    if (request.inject) {
        argv.insert(argv.end(), {"-e", inject_option(request.injection)});
    }
    if (request.scenario->program == Program::idsync) {
        argv.push_back(gateway_stage_dir() + "/bin/station-id-sync");
    } else {
        argv.insert(argv.end(), {gateway_stage_dir() + "/bin/nodelist-upload", kList});
    }
    return argv;
}

// Declared ahead for read_report, which adds the handling of exceptions.
RunReport report_from(const std::string& text);

// There are two forks because unshare(CLONE_NEWPID) does not move the caller: only children made
// afterwards are in the new pid namespace. Stdio is flushed first, so that the child does not
// inherit buffered text it could print a second time.
int start_run(const RunRequest& request, int out_fd) {
    (void)std::fflush(nullptr);
    const pid_t pid = ::fork();
    // Covers the parent and a failed fork alike; on -1 the caller reads errno.
    if (pid != 0) {
        return pid;
    }
    // Only the report's descriptor stays open: another run's pipe kept open
    // here would hide the end of that run's report.
    if (::dup2(out_fd, 3) != 3 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0 ||
        ::close_range(4, ~0U, 0) != 0) {
        ::_exit(1);
    }
    // Goes on after short writes and interruptions and gives up on other errors; a report cut off
    // that way no longer parses, and read_report says so. The trace is not in hex, so bytes in it
    // that are not UTF-8 are replaced instead of making dump throw.
    auto send = [](const Json& report) {
        const std::string text = report.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(3, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    };
    // Where namespaces cannot be had, the run cannot be made: that fails the
    // harness, it is never taken as a clean run.
    const NamespaceEntry entry = enter_private_namespaces();
    std::string why = entry.status == NamespaceStatus::entered ? "" : entry.reason;
    if (why.empty() && ::unshare(CLONE_NEWPID) != 0) {
        why = std::string("a private pid namespace is not available here: ") + std::strerror(errno);
    }
    if (!why.empty()) {
        // Exit status 0 even here: the failure travels in the report, and the pool does not look
        // at the status.
        send({{"problem", why}});
        ::_exit(0);
    }
    // The run's first process is the pid namespace's init: when it ends, every
    // process left in the namespace (a tracee that outlived a killed strace)
    // ends with it.
    const pid_t inner = ::fork();
    // On a timeout the pool kills only the outer process. The parent-death signal passes that on
    // to this one, and its end takes the whole pid namespace with it.
    if (inner == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        send(run_here(request));
        ::_exit(0);
    }
    ::close(3);
    // Descriptor 3 is closed above, so that the pipe ends with the inner process. If the second
    // fork failed, there is nothing to wait for or to send, and read_report finds no report in the
    // empty text.
    int status = 0;
    while (inner > 0 && ::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

RunReport read_report(const std::string& text) {
    try {
        return report_from(text);
    } catch (const std::exception& e) {
        RunReport report;
        // The members are written in key order, which puts "upload" after the long trace. An
        // excerpt from the start would seldom reach it, so up to 600 characters are taken from
        // there when it is present.
        const auto at = text.find("\"upload\"");
        report.problem = std::string("the run's report cannot be read: ") + e.what() + ": " +
                         text.substr(at == std::string::npos ? 0 : at, 600);
        return report;
    }
}

RunReport report_from(const std::string& text) {
    RunReport report;
    // Empty or cut-off text gives a discarded value, which is not an object.
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) {
        report.problem = "the run sent no report";
        return report;
    }
    report.problem = json.value("problem", "");
    report.trace = json.value("trace", "");
    report.folder_before = set_from(json.value("folder_before", Json::array()));
    // A run has the member of its own program only, and neither when its set-up failed; the other
    // state keeps its defaults.
    if (json.contains("idsync")) {
        const Json& s = json["idsync"];
        report.idsync.run = outcome_from(s["run"]);
        report.idsync.defaults_present = s.value("defaults_present", false);
        report.idsync.defaults = unhex(s.value("defaults", ""));
        report.idsync.table_present = s.value("table_present", false);
        report.idsync.table = unhex(s.value("table", ""));
        report.idsync.folder = set_from(s.value("folder", Json::array()));
    }
    if (json.contains("upload")) {
        const Json& s = json["upload"];
        report.upload.run = outcome_from(s["run"]);
        report.upload.record_present = s.value("record_present", false);
        report.upload.record = unhex(s.value("record", ""));
        report.upload.record_folder = set_from(s.value("record_folder", Json::array()));
        const Json& server = s["server"];
        report.upload.server.answered = server.value("answered", false);
        report.upload.server.held = set_from(server.value("held", Json::array()));
        const Json accepted = server.value("accepted", Json::object());
        for (const auto& [key, count] : accepted.items()) {
            report.upload.server.accepted[key] = count.get<int>();
        }
    }
    return report;
}

// Old contents and identities come from the constants above, and the rest from what the good run
// left. With eth0_only the expected and the fallback identity are the same; otherwise they differ,
// and so do the two defaults texts.
IdsyncExpectation idsync_expectation(const Scenario& scenario, const RunReport& good) {
    IdsyncExpectation expect;
    expect.old_defaults = kDefaultsBefore;
    expect.old_table = table_before();
    // Without a boot tool, eth0 is the source of the good run too.
    expect.eui = layout_of(scenario) == Layout::eth0_only ? kEth0Eui : kBootEui;
    expect.fallback_eui = kEth0Eui;
    expect.new_defaults = defaults_with(expect.eui);
    expect.fallback_defaults = defaults_with(kEth0Eui);
    expect.folder_before = good.folder_before;
    expect.good = good.idsync;
    return expect;
}

UploadExpectation upload_expectation(const Scenario& scenario, const RunReport& good) {
    UploadExpectation expect;
    // Built from the same layout as the file that run_upload wrote, so expected lines and uploaded
    // lines agree.
    expect.lines = list_lines(layout_of(scenario));
    expect.record_name = name_of(gw_settings::error_record);
    expect.folder_before = good.folder_before;
    expect.good = good.upload;
    return expect;
}
