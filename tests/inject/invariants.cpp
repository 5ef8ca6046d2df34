#include "invariants.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace {

constexpr std::size_t kIdOffset = 117;
constexpr std::size_t kIdSize = 8;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

bool has_line_starting(const std::string& text, const std::string& prefix) {
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string names(const std::set<std::string>& set) {
    std::string out;
    for (const std::string& name : set) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// The outcome's own problems: a hang, a signal, an exit status outside `allowed`.
void check_ending(const RunOutcome& run, std::initializer_list<int> allowed,
                  std::vector<std::string>& out) {
    if (run.timed_out) {
        out.push_back("the run did not end within its time limit");
    } else if (run.signal != 0) {
        out.push_back("the run was ended by signal " + std::to_string(run.signal));
    } else if (std::find(allowed.begin(), allowed.end(), run.exit_code) == allowed.end()) {
        out.push_back("exit status " + std::to_string(run.exit_code));
    }
}

// A short quote of `text` for a message: its first bytes, escaped.
std::string quote(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 160)) {
        if (c == '\n') {
            out += "\\n";
        } else if (std::isprint(static_cast<unsigned char>(c))) {
            out += c;
        } else {
            out += '?';
        }
    }
    return "\"" + out + (text.size() > 160 ? "...\"" : "\"");
}

}  // namespace

std::string table_with_eui(const std::string& table, const std::string& eui) {
    std::string out = table;
    for (std::size_t i = 0; i < kIdSize && kIdOffset + i < out.size() && 2 * i + 1 < eui.size();
         ++i) {
        out[kIdOffset + i] = static_cast<char>(std::stoi(eui.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

std::vector<std::string> check_idsync(const IdsyncExpectation& expect, const IdsyncState& state,
                                      CheckOptions options) {
    std::vector<std::string> out;
    check_ending(state.run, {0}, out);
    const bool says =
        options.stderr_may_fail || has_line_starting(state.run.err, "station-id-sync: ");

    // Which identity each file holds: 0 the old one, 1 the new one, 2 eth0's, -1 neither.
    int defaults_is = -1;
    if (!state.defaults_present) {
        out.push_back("the defaults file is gone");
    } else if (state.defaults == expect.old_defaults) {
        defaults_is = 0;
    } else if (state.defaults == expect.new_defaults) {
        defaults_is = 1;
    } else if (state.defaults == expect.fallback_defaults) {
        defaults_is = 2;
    } else {
        out.push_back("the defaults file is neither the old one nor the new one: " +
                      quote(state.defaults));
    }
    int table_is = -1;
    if (!state.table_present) {
        out.push_back("the gateway table is gone");
    } else if (state.table == expect.old_table) {
        table_is = 0;
    } else if (state.table == table_with_eui(expect.old_table, expect.eui)) {
        table_is = 1;
    } else if (state.table == table_with_eui(expect.old_table, expect.fallback_eui)) {
        table_is = 2;
    } else if (state.table.size() != expect.old_table.size()) {
        out.push_back("the gateway table's size changed from " +
                      std::to_string(expect.old_table.size()) + " to " +
                      std::to_string(state.table.size()));
    } else {
        std::string changed;
        for (std::size_t i = 0; i < state.table.size(); ++i) {
            if (state.table[i] != expect.old_table[i] &&
                (i < kIdOffset || i >= kIdOffset + kIdSize)) {
                changed += (changed.empty() ? "" : ",") + std::to_string(i);
            }
        }
        out.push_back(changed.empty()
                          ? "the gateway table holds neither the old identifier nor the EUI"
                          : "the gateway table changed outside the identifier, at offset " +
                                changed);
    }
    if (defaults_is > 0 && table_is > 0 && defaults_is != table_is) {
        out.push_back("the defaults file and the gateway table hold different identifiers");
    }
    if ((defaults_is == 2 || table_is == 2) && !says) {
        out.push_back("eth0's address (" + expect.fallback_eui +
                      ") was stored in place of the boot environment's, without a word on "
                      "standard error");
    }
    if ((defaults_is == 0 || table_is == 0) && !says) {
        out.push_back(std::string("the ") + (defaults_is == 0 ? "defaults file" : "gateway table") +
                      " was not updated, and standard error says nothing");
    }
    if (options.sync_failed && !says && defaults_is != 0 && table_is != 0) {
        out.push_back(
            "an fsync failed, so the identity may not survive a power cut, and "
            "standard error says nothing");
    }
    std::set<std::string> left;
    std::set_difference(state.folder.begin(), state.folder.end(), expect.folder_before.begin(),
                        expect.folder_before.end(), std::inserter(left, left.end()));
    if (!left.empty()) {
        out.push_back("left behind in the defaults folder: " + names(left));
    }
    if (options.same_as_good) {
        const IdsyncState& good = expect.good;
        if (state.run.exit_code != good.run.exit_code || state.run.out != good.run.out ||
            state.run.err != good.run.err || state.defaults != good.defaults ||
            state.table != good.table) {
            out.push_back("the outcome differs from the uninterrupted run's (stdout " +
                          quote(state.run.out) + ", stderr " + quote(state.run.err) + ")");
        }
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
    return message + "\n" + line + "\n\n";
}

std::vector<std::string> check_upload(const UploadExpectation& expect, const UploadState& state,
                                      CheckOptions options) {
    std::vector<std::string> out;
    check_ending(state.run, {0, 255}, out);
    if (!state.server.answered) {
        out.push_back("the network-server stand-in could not be asked what it holds");
        return out;
    }
    const auto& accepted = state.server.accepted;
    auto times = [&accepted](const std::string& key) {
        const auto it = accepted.find(lower(key));
        return it == accepted.end() ? 0 : it->second;
    };
    auto held = [&state](const std::string& key) {
        return state.server.held.count(lower(key)) != 0;
    };
    for (const auto& [key, count] : accepted) {
        if (count > 1) {
            out.push_back("device " + key + " was stored " + std::to_string(count) + " times");
        }
    }
    int devices_held = 0;
    for (const ListLine& line : expect.lines) {
        devices_held += line.device && held(line.key) ? 1 : 0;
    }

    // The failing line: the record names it; without a record, stderr does.
    long long failing = 0;
    int form = -1;
    if (state.record_present) {
        static const std::regex message(
            R"(Error : Line ([0-9]+) - (format error|Devaddr (.*) format error or network server )"
            R"(node list is full|Devaddr (.*) not registered, network server unreachable)\n)");
        std::smatch match;
        if (!std::regex_search(state.record, match, message,
                               std::regex_constants::match_continuous)) {
            out.push_back("the record is not in any of its forms: " + quote(state.record));
        } else {
            failing = std::stoll(match[1]);
            form = match[3].matched ? 1 : match[4].matched ? 2 : 0;
            const std::string key = form == 1 ? match[3].str() : form == 2 ? match[4].str() : "";
            if (failing < 1 || failing > static_cast<long long>(expect.lines.size()) ||
                expect.lines[failing - 1].blank) {
                out.push_back("the record names line " + std::to_string(failing) +
                              ", which is no line of the list");
                failing = 0;
            } else if (state.record !=
                           record_text(form, failing, key, expect.lines[failing - 1].text) ||
                       (form != 0 && key != expect.lines[failing - 1].key)) {
                out.push_back("the record is incomplete or does not hold its line: " +
                              quote(state.record));
            }
        }
    } else if (state.run.exit_code == 255) {
        static const std::regex stderr_line(R"((^|\n)nodelist-upload: line ([0-9]+):)");
        std::smatch match;
        if (std::regex_search(state.run.err, match, stderr_line)) {
            failing = std::stoll(match[2]);
        }
    }
    // The server may hold the failing line's device when the request went out
    // and no answer came back, and stderr says that it may have stored it.
    const bool may_hold_failing =
        form == 2 && lower(state.run.err).find("may have") != std::string::npos;

    if (state.run.exit_code == 0) {
        for (std::size_t i = 0; i < expect.lines.size(); ++i) {
            const ListLine& line = expect.lines[i];
            if (line.blank) {
                continue;
            }
            if (!line.device) {
                out.push_back("exit status 0, although line " + std::to_string(i + 1) +
                              " is no device");
            } else if (!held(line.key) || times(line.key) != 1) {
                out.push_back("exit status 0, although device " + line.key + " (line " +
                              std::to_string(i + 1) + ") is not on the server exactly once");
            }
        }
        if (state.record_present) {
            out.push_back("a successful run wrote a record");
        }
    } else if (state.run.exit_code == 255) {
        if (!state.record_present && state.run.err.empty() && !options.stderr_may_fail) {
            out.push_back("exit status 255 with neither a record nor a word on standard error");
        }
        if (failing > 0) {
            const ListLine& bad = expect.lines[failing - 1];
            if (bad.device && held(bad.key) && !(may_hold_failing)) {
                out.push_back("line " + std::to_string(failing) + " is reported as failed, but " +
                              "the server holds its device " + bad.key);
            }
            for (long long i = 0; i < static_cast<long long>(expect.lines.size()); ++i) {
                const ListLine& line = expect.lines[i];
                if (!line.device || i + 1 == failing) {
                    continue;
                }
                if (i + 1 < failing && (!held(line.key) || times(line.key) != 1)) {
                    out.push_back("device " + line.key + " (line " + std::to_string(i + 1) +
                                  ", before the failing line " + std::to_string(failing) +
                                  ") is not on the server exactly once");
                } else if (i + 1 > failing && (held(line.key) || times(line.key) != 0)) {
                    out.push_back("device " + line.key + " (line " + std::to_string(i + 1) +
                                  ", after the failing line " + std::to_string(failing) +
                                  ") was sent");
                }
            }
        }
    }

    static const std::regex count(R"(([0-9]+) devices? registered)");
    const int expected_count =
        devices_held -
        (may_hold_failing && failing > 0 && held(expect.lines[failing - 1].key) ? 1 : 0);
    for (std::sregex_iterator it(state.run.err.begin(), state.run.err.end(), count), end; it != end;
         ++it) {
        if (std::stoi((*it)[1]) != expected_count) {
            out.push_back("standard error says " + (*it)[0].str() + ", the server holds " +
                          std::to_string(expected_count));
        }
    }

    std::set<std::string> left;
    std::set_difference(state.record_folder.begin(), state.record_folder.end(),
                        expect.folder_before.begin(), expect.folder_before.end(),
                        std::inserter(left, left.end()));
    left.erase(expect.record_name);
    if (!left.empty()) {
        out.push_back("left beside the record: " + names(left));
    }

    if (options.same_as_good) {
        const UploadState& good = expect.good;
        if (state.run.exit_code != good.run.exit_code || state.run.out != good.run.out ||
            state.run.err != good.run.err || state.record_present != good.record_present ||
            state.record != good.record || state.server.held != good.server.held ||
            state.server.accepted != good.server.accepted) {
            out.push_back("the outcome differs from the uninterrupted run's (exit " +
                          std::to_string(state.run.exit_code) + ", stderr " + quote(state.run.err) +
                          ")");
        }
    }
    return out;
}
