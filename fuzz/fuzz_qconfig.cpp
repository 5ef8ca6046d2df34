// The configuration-table parser and save on any file text, with the remove
// and put that the defaults update does.
//
// Input: one options byte (bit 0: QCONFIG_TRIM_BLANKS; bits 1-2: the
// separator '=', ':', ' ' or '\t'; bits 4-7: which entry to pick when no name
// is given), the name up to a NUL, the value up to a NUL, then the file's
// text. Checked: a save of the table as parsed gives back the file byte for
// byte; after removing every entry of the name and putting name and value, the
// saved file holds every other line unchanged and in order, the new line last,
// and parses back to the same entries; a put is refused exactly when the new
// line would not read back as that entry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "qconfig_table_ptr.h"
#include "qlibc_host.h"

namespace {

using fuzz::check;
using Entry = std::pair<std::string, std::string>;

std::vector<Entry> entries_of(const qconfig_table* table) {
    std::vector<Entry> entries;
    const int32_t count = qconfig_table_entry_count(table);
    for (int32_t i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* value = nullptr;
        check(qconfig_table_entry(table, i, &name, &value) == 0, "entry index out of range");
        entries.emplace_back(name, value);
    }
    check(qconfig_table_entry(table, count, nullptr, nullptr) == -1, "entry past the count");
    return entries;
}

// The file's lines, each with its LF; the rest after the last LF is one more.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether the line name<sep>value would read back as exactly that entry.
bool puttable(std::string_view name, std::string_view value, char sep, bool trim) {
    if (name.empty() ||
        name.find_first_of(std::string{sep, '\r', '\n'}) != std::string_view::npos) {
        return false;
    }
    // A line whose first non-blank character is '#' is a comment: that is a
    // name starting with '#', or, with a blank separator, a name of blanks
    // and a value starting with '#'.
    const std::string line = std::string(name) + sep + std::string(value);
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') {
        return false;
    }
    if (value.find('\n') != std::string_view::npos || (!value.empty() && value.back() == '\r')) {
        return false;
    }
    if (trim && (blank(name.front()) || blank(name.back()) ||
                 (!value.empty() && (blank(value.front()) || blank(value.back()))))) {
        return false;
    }
    return true;
}

std::string next_cstring(std::string_view& rest) {
    const auto end = rest.find('\0');
    std::string text(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const fuzz::MemFile original("defaults");
    static const fuzz::MemFile saved("defaults.saved");
    if (size < 1) {
        return 0;
    }
    static constexpr char kSeparators[] = {'=', ':', ' ', '\t'};
    const bool trim = (data[0] & 1) != 0;
    const int32_t flags = trim ? QCONFIG_TRIM_BLANKS : 0;
    const char sep = kSeparators[(data[0] >> 1) & 3];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string name = next_cstring(rest);
    const std::string value = next_cstring(rest);
    const std::string_view text = rest;

    original.write(text);
    const QconfigTablePtr table(qconfig_parse_file_2(nullptr, original.path(), sep, flags));
    check(table != nullptr, "a readable file gave no table");
    const std::vector<Entry> parsed = entries_of(table.get());

    // Each line on its own is an entry or not, whatever stands around it.
    std::vector<std::string_view> lines = lines_of(text);
    std::vector<std::string> line_names(lines.size());
    std::vector<bool> line_is_entry(lines.size());
    std::vector<Entry> per_line;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const QconfigTablePtr one(qconfig_table_new(sep, flags));
        check(one != nullptr, "qconfig_table_new");
        check(qconfig_table_append_text(one.get(), lines[i].data(), lines[i].size()) == 0,
              "append_text");
        const auto entries = entries_of(one.get());
        check(entries.size() <= 1, "one line gave several entries");
        if (!entries.empty()) {
            line_is_entry[i] = true;
            line_names[i] = entries[0].first;
            per_line.push_back(entries[0]);
        }
    }
    check(per_line == parsed, "the table's entries differ from its lines' entries");

    check(qconfig_table_save(table.get(), saved.path(), sep, 0) == 0, "save failed");
    check(saved.read() == text, "a save of the unchanged table changed the file");

    if (name.empty() && !parsed.empty()) {
        name = parsed[(data[0] >> 4) % parsed.size()].first;
    }
    const int32_t removed = qconfig_table_remove(table.get(), name.c_str());
    std::string expected_text;
    std::vector<Entry> expected_entries;
    int32_t expected_removed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (line_is_entry[i] && line_names[i] == name) {
            ++expected_removed;
            continue;
        }
        expected_text += lines[i];
    }
    for (const auto& entry : parsed) {
        if (entry.first != name) {
            expected_entries.push_back(entry);
        }
    }
    check(removed == expected_removed, "remove count");

    const bool put_ok = qconfig_table_put_str(table.get(), name.c_str(), value.c_str()) == 0;
    check(put_ok == puttable(name, value, sep, trim), "put refused a good entry or took a bad one");
    if (put_ok) {
        if (!expected_text.empty() && expected_text.back() != '\n') {
            expected_text += '\n';
        }
        expected_text += name + sep + value + '\n';
        expected_entries.emplace_back(name, value);
    }
    check(qconfig_table_save(table.get(), saved.path(), sep, 0) == 0, "second save failed");
    check(saved.read() == expected_text, "the save changed a line it should have kept");

    const QconfigTablePtr again(qconfig_parse_file_2(nullptr, saved.path(), sep, flags));
    check(again != nullptr, "the saved file gave no table");
    check(entries_of(again.get()) == expected_entries, "the saved table parses to other entries");
    const char* found = qconfig_table_get_str(again.get(), name.c_str());
    check(put_ok ? found != nullptr && value == found : found == nullptr,
          "the name's value after remove and put");
    return 0;
}
