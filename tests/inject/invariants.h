// What must hold after any run of the two programs, whatever system call
// failed in it: judged from the files, the server's tables and the exit
// status that the run left, never from what the program says it did.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

/// How a run ended and what it printed.
struct RunOutcome {
    bool timed_out = false;
    int exit_code = -1;  ///< 0..255 when it exited
    int signal = 0;      ///< the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

/// How strictly a run is judged.
struct CheckOptions {
    /// The run must have ended exactly as the good run did: an EINTR never
    /// changes an outcome.
    bool same_as_good = false;
    /// Standard error itself failed for good (a fault that stays in write()):
    /// the program cannot say anything, so nothing is asked of its messages.
    bool stderr_may_fail = false;
    /// An fsync failed: what was written may not survive a power cut, which
    /// the program must say even when the files look right.
    bool sync_failed = false;
};

// ---------------------------------------------------------------- station-id-sync

/// What a run of station-id-sync left behind.
struct IdsyncState {
    RunOutcome run;
    bool defaults_present = false;
    std::string defaults;
    bool table_present = false;
    std::string table;
    std::set<std::string> folder;  ///< the names in the defaults file's folder
};

/// What a run may leave, set up before it.
struct IdsyncExpectation {
    std::string old_defaults;
    std::string new_defaults;  ///< the defaults file as the good run left it
    std::string old_table;
    std::string eui;  ///< the good run's EUI, 16 hex digits (from the boot environment)
    /// The EUI of eth0, and the defaults file holding it: the program falls
    /// back to eth0 when the boot environment cannot be read; that is allowed
    /// only when standard error says so.
    std::string fallback_eui;
    std::string fallback_defaults;
    std::set<std::string> folder_before;
    IdsyncState good;  ///< the good run, which an EINTR must not change
};

/// The table with `eui`'s 8 bytes at offset 117 (those inside the table).
std::string table_with_eui(const std::string& table, const std::string& eui);

/// Every invariant that `state` breaks, one sentence each; empty when all hold.
std::vector<std::string> check_idsync(const IdsyncExpectation& expect, const IdsyncState& state,
                                      CheckOptions options);

// ---------------------------------------------------------------- nodelist-upload

/// One physical line of the node list.
struct ListLine {
    std::string text;     ///< without its line end
    bool blank = false;   ///< nothing but blanks, tabs and carriage returns
    std::string key;      ///< the DevAddr or DevEUI as written; "" on a line that is no device
    bool device = false;  ///< a valid device, which a good server takes
};

/// What the stand-in holds, from its GET answers.
struct ServerView {
    bool answered = false;                ///< all three listings could be read
    std::set<std::string> held;           ///< keys (lower case) in /api/nodes and /api/devices
    std::map<std::string, int> accepted;  ///< key -> authenticated POSTs answered 204
};

/// What a run of nodelist-upload left behind.
struct UploadState {
    RunOutcome run;
    bool record_present = false;
    std::string record;
    std::set<std::string> record_folder;  ///< the names beside the record after the run
    ServerView server;
};

/// What a run may leave, set up before it.
struct UploadExpectation {
    std::vector<ListLine> lines;
    std::string record_name;              ///< the record's file name in its folder
    std::set<std::string> folder_before;  ///< the names in the record's folder before the run
    UploadState good;                     ///< the good run, which an EINTR must not change
};

/// Every invariant that `state` breaks, one sentence each; empty when all hold.
std::vector<std::string> check_upload(const UploadExpectation& expect, const UploadState& state,
                                      CheckOptions options);

/// The record's text for a failing line (message line, the line, an empty
/// line), for each of the three forms: index 0 format error, 1 device error,
/// 2 server unreachable.
std::string record_text(int form, long long line_number, const std::string& key,
                        const std::string& line);
