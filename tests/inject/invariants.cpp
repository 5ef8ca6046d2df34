/*
 * Judges what a run left and returns each broken rule as a sentence; an empty list means that none
 * was found. check_idsync and check_upload hand one Problems list through their helpers, which
 * append to it and carry on, so that one run can show several faults. table_with_eui and
 * record_text build the exact bytes that a file should hold, and the helpers compare whole
 * contents with them. In check_upload the failing line is worked out first, because the checks of
 * the server's devices and of the counts on stderr depend on it.
 */
#include "invariants.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <regex>

namespace {

constexpr std::size_t kIdOffset = 117;
constexpr std::size_t kIdSize = 8;

using Problems = std::vector<std::string>;

bool has_line_starting(const std::string& text, const std::string& prefix) {
    std::size_t start = 0;
    while (start < text.size()) {
        // The match counts only at the start of a line, not inside one. compare cuts its range at
        // the end of the text, so a last line shorter than the prefix simply does not match.
        if (text.compare(start, prefix.size(), prefix) == 0) {
            return true;
        }
        const auto end = text.find('\n', start);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return false;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return text;
}

// The names in `after` that are not in `before`, as one list.
std::string new_names(const std::set<std::string>& after, const std::set<std::string>& before,
                      const std::string& allowed = "") {
    // set_difference needs both ranges sorted, which sets are. It goes one way: a name that
    // vanished is not reported.
    std::set<std::string> left;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(left, left.end()));
    left.erase(allowed);
    std::string out;
    for (const std::string& name : left) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// The outcome's own problems: a hang, a signal, an exit status outside `allowed`.
void check_ending(const RunOutcome& run, std::initializer_list<int> allowed, Problems& out) {
    // At most one ending is reported, the hang first and then the signal, since the exit status of
    // a run that did not exit by itself says nothing.
    if (run.timed_out) {
        out.emplace_back("the run did not end within its time limit");
    } else if (run.signal != 0) {
        out.emplace_back("the run was ended by signal " + std::to_string(run.signal));
    } else if (std::find(allowed.begin(), allowed.end(), run.exit_code) == allowed.end()) {
        out.emplace_back("exit status " + std::to_string(run.exit_code));
    }
}

// A short quote of `text` for a message: its first bytes, escaped.
std::string quote(const std::string& text) {
    constexpr std::size_t kShown = 160;
    std::string out;
    for (char c : text.substr(0, kShown)) {
        if (c == '\n') {
            out += "\\n";
        } else {
            // Binary bytes become '?', so a damaged file cannot break up the message.
            out += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
        }
    }
    return "\"" + out + (text.size() > kShown ? "...\"" : "\"");
}

// ---------------------------------------------------------------- station-id-sync

// Which identity a file holds.
enum class Holds { old_one, new_one, eth0s, other };

// Returns Holds::other only after it has added a problem, and table_holds does the same;
// check_told relies on this and stays silent about `other`.
Holds defaults_holds(const IdsyncExpectation& expect, const IdsyncState& state, Problems& out) {
    if (!state.defaults_present) {
        out.emplace_back("the defaults file is gone");
        return Holds::other;
    }
    if (state.defaults == expect.old_defaults) {
        return Holds::old_one;
    }
    if (state.defaults == expect.new_defaults) {
        return Holds::new_one;
    }
    if (state.defaults == expect.fallback_defaults) {
        return Holds::eth0s;
    }
    out.emplace_back("the defaults file is neither the old one nor the new one: " +
                     quote(state.defaults));
    return Holds::other;
}

// The offsets outside the identifier where `table` differs from `old`.
std::string changed_outside_id(const std::string& table, const std::string& old) {
    std::string changed;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Offsets 117 to 124 are passed over; 125 is already outside. The caller has to make sure
        // that both tables have the same size, as table_holds does, because old is read at the
        // same index.
        if (table[i] != old[i] && (i < kIdOffset || i >= kIdOffset + kIdSize)) {
            changed += (changed.empty() ? "" : ",") + std::to_string(i);
        }
    }
    return changed;
}

Holds table_holds(const IdsyncExpectation& expect, const IdsyncState& state, Problems& out) {
    if (!state.table_present) {
        out.emplace_back("the gateway table is gone");
        return Holds::other;
    }
    if (state.table == expect.old_table) {
        return Holds::old_one;
    }
    if (state.table == table_with_eui(expect.old_table, expect.eui)) {
        return Holds::new_one;
    }
    if (state.table == table_with_eui(expect.old_table, expect.fallback_eui)) {
        return Holds::eth0s;
    }
    if (state.table.size() != expect.old_table.size()) {
        out.emplace_back("the gateway table's size changed from " +
                         std::to_string(expect.old_table.size()) + " to " +
                         std::to_string(state.table.size()));
        return Holds::other;
    }
    const std::string changed = changed_outside_id(state.table, expect.old_table);
    // No offset outside the identifier means that the eight bytes are themselves a mixture, such
    // as four new bytes followed by four old ones.
    out.emplace_back(
        changed.empty() ? "the gateway table holds neither the old identifier nor the EUI"
                        : "the gateway table changed outside the identifier, at offset " + changed);
    return Holds::other;
}

// What was not stored, or stored from eth0, must be told on stderr.
void check_told(const IdsyncExpectation& expect, Holds defaults, Holds table, bool says,
                bool sync_failed, Problems& out) {
    // A file in an unknown state passes as stored here, so that one damage does not give a second
    // message.
    const bool stored = defaults != Holds::old_one && table != Holds::old_one;
    // Checked before `says`, because a message on stderr does not excuse two files that disagree,
    // one with the new identifier and the other with eth0's.
    if (stored && defaults != table && defaults != Holds::other && table != Holds::other) {
        out.emplace_back("the defaults file and the gateway table hold different identifiers");
    }
    if (says) {
        return;
    }
    if (defaults == Holds::eth0s || table == Holds::eth0s) {
        out.emplace_back("eth0's address (" + expect.fallback_eui +
                         ") was stored in place of the boot environment's, without a word on "
                         "standard error");
    }
    // If both files are old, only the defaults file is named. A failed fsync is reported only when
    // both files were updated; otherwise the missing update is reported instead.
    if (!stored) {
        out.emplace_back(std::string("the ") +
                         (defaults == Holds::old_one ? "defaults file" : "gateway table") +
                         " was not updated, and standard error says nothing");
    } else if (sync_failed) {
        out.emplace_back(
            "an fsync failed, so the identity may not survive a power cut, and standard error "
            "says nothing");
    }
}

// ---------------------------------------------------------------- nodelist-upload

// The failing line as the run reports it: by its record, or by stderr.
struct Failure {
    long long line = 0;        // 0: not known
    int form = -1;             // 0 format error, 1 device error, 2 unreachable; -1 no record
    bool may_be_held = false;  // form C and stderr says the server may have the device
};

// Reads and checks the record; the failing line it names.
Failure read_record(const UploadExpectation& expect, const UploadState& state, Problems& out) {
    Failure failure;
    // Group 1 is the line number, group 3 the key of a device error and group 4 the key of an
    // unreachable server. Static, because compiling a regex is slow and one copy can serve all
    // calls.
    static const std::regex message(
        R"(Error : Line ([0-9]+) - (format error|Devaddr (.*) format error or network server )"
        R"(node list is full|Devaddr (.*) not registered, network server unreachable)\n)");
    std::smatch match;
    // match_continuous ties the match to the record's first byte. What follows the first line is
    // left to the comparison with record_text below.
    if (!std::regex_search(state.record, match, message, std::regex_constants::match_continuous)) {
        out.emplace_back("the record is not in any of its forms: " + quote(state.record));
        return failure;
    }
    const long long line = std::stoll(match[1]);
    const int form = match[3].matched ? 1 : match[4].matched ? 2 : 0;
    const std::string key = form == 1 ? match[3].str() : form == 2 ? match[4].str() : "";
    // The range test comes first, since the blank test uses the line as a subscript. Returning
    // here leaves failure.line at 0, so check_stop is skipped.
    if (line < 1 || line > static_cast<long long>(expect.lines.size()) ||
        expect.lines[line - 1].blank) {
        out.emplace_back("the record names line " + std::to_string(line) +
                         ", which is no line of the list");
        return failure;
    }
    const ListLine& named = expect.lines[line - 1];
    // Rebuilding the record from its own form, line and key catches a missing or an extra byte. A
    // key that was taken from another line would rebuild just as well, so it is compared with the
    // list separately. Form 0 carries no key.
    if (state.record != record_text(form, line, key, named.text) ||
        (form != 0 && key != named.key)) {
        out.emplace_back("the record is incomplete or does not hold its line: " +
                         quote(state.record));
    }
    failure.line = line;
    failure.form = form;
    failure.may_be_held = form == 2 && lower(state.run.err).find("may have") != std::string::npos;
    return failure;
}

Failure failing_line(const UploadExpectation& expect, const UploadState& state, Problems& out) {
    if (state.record_present) {
        return read_record(expect, state, out);
    }
    Failure failure;
    static const std::regex stderr_line(R"((^|\n)nodelist-upload: line ([0-9]+):)");
    std::smatch match;
    if (state.run.exit_code == 255 && std::regex_search(state.run.err, match, stderr_line)) {
        // Known from stderr alone, the failure keeps form -1 and may_be_held false, so check_stop
        // then accepts no stored device on this line.
        failure.line = std::stoll(match[2]);
    }
    return failure;
}

// What the server holds of the list.
class Holdings {
public:
    // Only a reference is kept, so the ServerView has to live longer than this object.
    explicit Holdings(const ServerView& server) : server_(server) {}
    [[nodiscard]] bool held(const std::string& key) const {
        return server_.held.contains(lower(key));
    }
    [[nodiscard]] int accepted(const std::string& key) const {
        const auto it = server_.accepted.find(lower(key));
        return it == server_.accepted.end() ? 0 : it->second;
    }
    [[nodiscard]] bool once(const std::string& key) const {
        // A device can be held and yet have been accepted twice, so presence alone does not prove
        // one upload.
        return held(key) && accepted(key) == 1;
    }

private:
    const ServerView& server_;
};

void check_success(const UploadExpectation& expect, const UploadState& state,
                   const Holdings& server, Problems& out) {
    for (std::size_t i = 0; i < expect.lines.size(); ++i) {
        const ListLine& line = expect.lines[i];
        const std::string number = std::to_string(i + 1);
        // A line that is neither blank nor a device could not be uploaded, so success is a false
        // claim whatever the server holds. Blank lines ask for nothing.
        if (!line.blank && !line.device) {
            out.emplace_back("exit status 0, although line " + number + " is no device");
        } else if (line.device && !server.once(line.key)) {
            out.emplace_back("exit status 0, although device " + line.key + " (line " + number +
                             ") is not on the server exactly once");
        }
    }
    if (state.record_present) {
        out.emplace_back("a successful run wrote a record");
    }
}

// "device K (line I, before the failing line N) what".
std::string line_problem(const std::string& key, long long line, const char* side,
                         long long failing, const char* what) {
    std::string out = "device ";
    out += key;
    out += " (line " + std::to_string(line) + ", " + side;
    out += " the failing line " + std::to_string(failing) + ") ";
    out += what;
    return out;
}

// The run stopped at `failure.line`: every device before it went through,
// none after it, and its own only when the run says it may have.
void check_stop(const UploadExpectation& expect, const Failure& failure, const Holdings& server,
                Problems& out) {
    const std::string at = std::to_string(failure.line);
    const ListLine& failed = expect.lines[failure.line - 1];
    if (failed.device && server.held(failed.key) && !failure.may_be_held) {
        out.emplace_back("line " + at + " is reported as failed, but the server holds its device " +
                         failed.key);
    }
    for (long long i = 1; i <= static_cast<long long>(expect.lines.size()); ++i) {
        const ListLine& line = expect.lines[i - 1];
        if (!line.device || i == failure.line) {
            continue;
        }
        if (i < failure.line && !server.once(line.key)) {
            out.push_back(line_problem(line.key, i, "before", failure.line,
                                       "is not on the server exactly once"));
        } else if (i > failure.line && (server.held(line.key) || server.accepted(line.key) > 0)) {
            // accepted is asked as well as held, so a device that was stored and later removed
            // still counts as sent.
            out.push_back(line_problem(line.key, i, "after", failure.line, "was sent"));
        }
    }
}

// Every "N devices registered" on stderr equals what the server holds.
void check_counts(const UploadExpectation& expect, const UploadState& state, const Failure& failure,
                  const Holdings& server, Problems& out) {
    int held = 0;
    for (const ListLine& line : expect.lines) {
        held += line.device && server.held(line.key) ? 1 : 0;
    }
    // The run cannot have counted a device it is unsure of. If the server holds two and one is the
    // doubtful one, stderr has to say 1.
    if (failure.may_be_held && failure.line > 0 &&
        server.held(expect.lines[failure.line - 1].key)) {
        --held;
    }
    static const std::regex count(R"(([0-9]+) devices? registered)");
    for (std::sregex_iterator it(state.run.err.begin(), state.run.err.end(), count), end; it != end;
         ++it) {
        if (std::stoi((*it)[1]) != held) {
            out.emplace_back("standard error says " + (*it)[0].str() + ", the server holds " +
                             std::to_string(held));
        }
    }
}

bool same_outcome(const UploadState& a, const UploadState& b) {
    return a.run.exit_code == b.run.exit_code && a.run.out == b.run.out && a.run.err == b.run.err &&
           a.record_present == b.record_present && a.record == b.record &&
           a.server.held == b.server.held && a.server.accepted == b.server.accepted;
}

}  // namespace

std::string table_with_eui(const std::string& table, const std::string& eui) {
    std::string out = table;
    // Stops at whichever ends first: eight bytes, the table or the last whole pair of digits. So
    // the size never changes, and a table of 120 bytes gets only three bytes, 117 to 119.
    for (std::size_t i = 0; i < kIdSize && kIdOffset + i < out.size() && 2 * i + 1 < eui.size();
         ++i) {
        // i = 1 takes digits 2 and 3: the "1A" of "021A2B..." becomes 26 and goes to offset 118.
        // stoi throws if the pair does not begin with a hex digit.
        out[kIdOffset + i] = static_cast<char>(std::stoi(eui.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

std::vector<std::string> check_idsync(const IdsyncExpectation& expect, const IdsyncState& state,
                                      CheckOptions options) {
    Problems out;
    // A failed write is no reason for another status: this program must end with 0 and tell its
    // trouble on stderr.
    check_ending(state.run, {0}, out);
    const Holds defaults = defaults_holds(expect, state, out);
    const Holds table = table_holds(expect, state, out);
    // When stderr itself may fail, silence proves nothing, so it counts as told.
    const bool says =
        options.stderr_may_fail || has_line_starting(state.run.err, "station-id-sync: ");
    check_told(expect, defaults, table, says, options.sync_failed, out);
    if (const std::string left = new_names(state.folder, expect.folder_before); !left.empty()) {
        out.emplace_back("left behind in the defaults folder: " + left);
    }
    const IdsyncState& good = expect.good;
    if (options.same_as_good && (state.run.exit_code != good.run.exit_code ||
                                 state.run.out != good.run.out || state.run.err != good.run.err ||
                                 state.defaults != good.defaults || state.table != good.table)) {
        out.emplace_back("the outcome differs from the uninterrupted run's (stdout " +
                         quote(state.run.out) + ", stderr " + quote(state.run.err) + ")");
    }
    return out;
}

std::string record_text(int form, long long line_number, const std::string& key,
                        const std::string& line) {
    std::string message = "Error : Line " + std::to_string(line_number) + " - ";
    switch (form) {
        case 0:
            message += "format error";
            break;
        case 1:
            message += "Devaddr " + key + " format error or network server node list is full";
            break;
        default:
            message += "Devaddr " + key + " not registered, network server unreachable";
            break;
    }
    // One newline ends the message, the next ends the list's line and the last adds an empty line.
    // A record that lacks only its final byte therefore differs.
    return message + "\n" + line + "\n\n";
}

std::vector<std::string> check_upload(const UploadExpectation& expect, const UploadState& state,
                                      CheckOptions options) {
    Problems out;
    check_ending(state.run, {0, 255}, out);
    // All that follows compares with the server's holdings; without an answer each device would
    // look missing. The ending found above is still returned.
    if (!state.server.answered) {
        out.emplace_back("the network-server stand-in could not be asked what it holds");
        return out;
    }
    const Holdings server(state.server);
    for (const auto& [key, count] : state.server.accepted) {
        if (count > 1) {
            out.emplace_back("device " + key + " was stored " + std::to_string(count) + " times");
        }
    }
    const Failure failure = failing_line(expect, state, out);
    if (state.run.exit_code == 0) {
        check_success(expect, state, server, out);
    } else if (state.run.exit_code == 255) {
        if (!state.record_present && state.run.err.empty() && !options.stderr_may_fail) {
            out.emplace_back("exit status 255 with neither a record nor a word on standard error");
        }
        if (failure.line > 0) {
            check_stop(expect, failure, server, out);
        }
    }
    check_counts(expect, state, failure, server, out);
    if (const std::string left =
            new_names(state.record_folder, expect.folder_before, expect.record_name);
        !left.empty()) {
        out.emplace_back("left beside the record: " + left);
    }
    if (options.same_as_good && !same_outcome(state, expect.good)) {
        out.emplace_back("the outcome differs from the uninterrupted run's (exit " +
                         std::to_string(state.run.exit_code) + ", stderr " + quote(state.run.err) +
                         ")");
    }
    return out;
}
