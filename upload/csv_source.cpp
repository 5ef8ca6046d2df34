/*
 * Maps the names of a CSV header to field indexes, then uses those indexes to turn each later row
 * into the fields of one device. Both steps take rows that are already split, and read_csv_header
 * has to run first, because csv_device finds its columns only through the indexes. The device's
 * hex columns pass through digits_of and strip_hex, which hand back a view of the field or of that
 * field's scratch string. The device fields are therefore views into the row, which must stay
 * alive and unchanged while they are used.
 */
#include "csv_source.h"

#include <algorithm>
#include <cctype>

#include "hex_digit.h"

namespace {

struct ColumnName {
    const char* name;  // lower case, without blanks, '_' and '-'
    CsvColumn column;
};

// Names are compared exactly with the output of folded, so each entry must already be in that
// form. Two names may share a column, and a header with both then counts as naming it twice. The
// array size must match the list: a spare entry would hold a null name.
constexpr std::array<ColumnName, 11> kNames = {{
    {"deveui", CsvColumn::dev_eui},
    {"joineui", CsvColumn::join_eui},
    {"appeui", CsvColumn::join_eui},
    {"appkey", CsvColumn::app_key},
    {"devaddr", CsvColumn::dev_addr},
    {"nwkskey", CsvColumn::nwk_s_key},
    {"appskey", CsvColumn::app_s_key},
    {"profile", CsvColumn::profile},
    {"appargs", CsvColumn::appargs},
    {"mode", CsvColumn::mode},
    {"activation", CsvColumn::mode},
}};

// How the messages name each column.
constexpr std::array<const char*, kCsvColumnCount> kShown = {
    "DevEUI", "JoinEUI", "AppKey", "DevAddr", "NwkSKey", "AppSKey", "profile", "appargs", "mode"};

// Turns " App_S-Key " into "appskey". The cast to unsigned char matters because tolower is
// undefined for negative values other than EOF, which a plain char above 0x7F can give.
std::string folded(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c != ' ' && c != '\t' && c != '_' && c != '-') {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string join(const std::string& list, std::string_view item, const char* separator = ", ") {
    return list.empty() ? std::string(item) : list + separator + std::string(item);
}

// An empty result means that all the needed columns are there. The enum value indexes kShown, so
// that array must keep the order of CsvColumn.
std::string missing_of(const CsvColumns& c, std::initializer_list<CsvColumn> needed) {
    std::string missing;
    for (const CsvColumn column : needed) {
        if (c.at(column) < 0) {
            missing = join(missing, kShown[static_cast<std::size_t>(column)], " and ");
        }
    }
    return missing;
}

// `text` equals the lower-case letters `lower`, ignoring case.
bool equals_folded(std::string_view text, std::string_view lower) {
    // Sizes are compared first, since std::equal would otherwise read past the end of `lower`.
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), and no character but the two cases of a
    // letter can match a lower-case letter this way.
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(),
                      [](char a, char b) { return (a | 0x20) == b; });
}

// Field `at` of `row` as hex digits (strip_hex); one that the row's byte
// sets show to hold hex digits only is taken as it stands.
std::string_view digits_of(CsvRow& row, std::size_t at) {
    const std::string_view field = row.fields[at];
    if (row.classes.none_in(row.classes.non_hex, row.line(), field)) {
        return field;
    }
    // Each field writes to its own scratch string, so stripping one column leaves the views of the
    // others intact.
    return strip_hex(field, row.scratch[at]);
}

}  // namespace

CsvHeader read_csv_header(const CsvRow& header) {
    CsvHeader h;
    for (std::size_t i = 0; i < header.count; ++i) {
        const std::string name = folded(header.field(i));
        const auto* known = std::find_if(kNames.begin(), kNames.end(),
                                         [&name](const ColumnName& n) { return name == n.name; });
        if (known == kNames.end()) {
            // A cell that folds to nothing is passed over without a report, but it still takes up
            // a position, as the index stored is that of the field.
            if (!name.empty()) {
                h.unknown = join(h.unknown, trimmed(header.field(i)));
            }
            continue;
        }
        // A slot at 0 or above has been filled before, either by the same name or by another name
        // of the column, as with AppEUI followed by JoinEUI.
        int& at = h.columns.index[static_cast<std::size_t>(known->column)];
        if (at >= 0) {
            h.error = "the header names the column " +
                      std::string(kShown[static_cast<std::size_t>(known->column)]) + " twice";
            return h;
        }
        at = static_cast<int>(i);
    }
    const CsvColumns& c = h.columns;
    const std::string otaa = missing_of(c, {CsvColumn::dev_eui, CsvColumn::app_key});
    const std::string abp =
        missing_of(c, {CsvColumn::dev_addr, CsvColumn::nwk_s_key, CsvColumn::app_s_key});
    // One complete set is enough, so there is an error only when both lists have entries. JoinEUI,
    // profile, appargs and mode are optional and play no part.
    if (!otaa.empty() && !abp.empty()) {
        // These choose the message: with columns from one set only, just the gaps of that set are
        // named. "DevAddr,NwkSKey,profile" reports AppSKey and does not mention DevEUI.
        const bool some_otaa = c.at(CsvColumn::dev_eui) >= 0 || c.at(CsvColumn::app_key) >= 0;
        const bool some_abp = c.at(CsvColumn::dev_addr) >= 0 || c.at(CsvColumn::nwk_s_key) >= 0 ||
                              c.at(CsvColumn::app_s_key) >= 0;
        if (some_otaa && !some_abp) {
            h.error = "the header has no column " + otaa;
        } else if (some_abp && !some_otaa) {
            h.error = "the header has no column " + abp;
        } else if (some_abp) {
            h.error = "the header has no column " + otaa + " (for OTAA) nor " + abp + " (for ABP)";
        } else {
            h.error = "the header names neither DevEUI nor DevAddr";
        }
    }
    return h;
}

// A separator goes only after a non-zero, even run of digits and before another digit. In "7-0B3"
// the run is 1, so the dash stays. In "70--B3" the first dash is followed by no digit and the
// second has a run of 0, so both stay.
std::string_view strip_hex(std::string_view field, std::string& scratch) {
    if (all_hex_digits(field)) {
        return field;
    }
    const std::string_view t = trimmed(field);
    // Overwrites what the string held, so an earlier result that points into the same scratch is
    // no longer valid.
    scratch.clear();
    std::size_t run = 0;  // hex digits since the last separator dropped
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        const bool separator = c == ':' || c == '-' || c == ' ';
        // The bound is tested before t[i + 1] is read, which also keeps a separator at the very
        // end, as in "70-".
        if (separator && run > 0 && run % 2 == 0 && i + 1 < t.size() && is_hex_digit(t[i + 1])) {
            run = 0;
            continue;
        }
        run = is_hex_digit(c) ? run + 1 : 0;
        scratch += c;
    }
    return scratch;
}

// Writes to `fields` only once the mode is settled, so a row that fails here leaves them as they
// were. It does not check that the keys are present or well formed: an ABP row without a DevAddr
// comes back with an absent key.
std::optional<LineFailure> csv_device(const CsvColumns& columns, CsvRow& row,
                                      DeviceFields& fields) {
    // One scratch string per field, made before any view into one is taken.
    if (row.scratch.size() < row.count) {
        // Growing the vector can move its strings, and a view into a short string would then point
        // at freed memory.
        row.scratch.resize(row.count);
    }
    // A column's text, and its hex digits; "" for a column the row lacks.
    // (Plain views, set into `fields` in place at the end: a copy of an
    // optional just made stalls on its flag, written a byte at a time.)
    auto text = [&](CsvColumn c) -> std::string_view {
        const int i = columns.at(c);
        // A row with fewer fields than the header is accepted, and its missing columns read as
        // empty.
        if (i < 0 || static_cast<std::size_t>(i) >= row.count) {
            return {};
        }
        return row.fields[static_cast<std::size_t>(i)];
    };
    auto hex = [&](CsvColumn c) -> std::string_view {
        const int i = columns.at(c);
        if (i < 0 || static_cast<std::size_t>(i) >= row.count) {
            return {};
        }
        return digits_of(row, static_cast<std::size_t>(i));
    };
    // An empty hex field is absent.
    const auto set_hex = [](std::optional<std::string_view>& slot, std::string_view digits) {
        if (digits.empty()) {
            // Clears what an earlier row left when the caller passes the same `fields` again.
            slot.reset();
        } else {
            slot = digits;
        }
    };
    // Tested before the length, so a row that is both unclosed and too long is reported as
    // unclosed.
    if (row.open_quote) {
        return LineFailure{RecordForm::format_error,
                           std::nullopt,
                           {},
                           "a quoted field is not closed before the end of the file"};
    }
    if (row.too_long) {
        return LineFailure{
            RecordForm::format_error,
            std::nullopt,
            {},
            "the row is longer than " + std::to_string(kMaxCsvRowBytes) + " characters"};
    }
    std::optional<DeviceMode> mode;
    const std::string_view word = text(CsvColumn::mode);
    // A mode of blanks only counts as empty and leaves the choice to the keys.
    if (const std::string_view w = trimmed(word); !w.empty()) {
        if (equals_folded(w, "abp")) {
            mode = DeviceMode::abp;
        } else if (equals_folded(w, "otaa")) {
            mode = DeviceMode::otaa;
        } else {
            return LineFailure{RecordForm::format_error,
                               std::nullopt,
                               {},
                               "mode must be ABP or OTAA, got '" + std::string(word) + "'"};
        }
    }
    const std::string_view dev_eui = hex(CsvColumn::dev_eui);
    const std::string_view dev_addr = hex(CsvColumn::dev_addr);
    // A given mode wins over the keys. Without one the DevEUI is looked at first, so a row with
    // both keys becomes OTAA.
    if (!mode) {
        if (!dev_eui.empty()) {
            mode = DeviceMode::otaa;
        } else if (!dev_addr.empty()) {
            mode = DeviceMode::abp;
        } else {
            return LineFailure{RecordForm::format_error,
                               std::nullopt,
                               {},
                               "the row has neither a DevEUI nor a DevAddr"};
        }
    }
    const bool abp = *mode == DeviceMode::abp;
    fields.mode = *mode;
    // The mode decides what the three slots mean: DevAddr, NwkSKey and AppSKey for ABP, or DevEUI,
    // JoinEUI and AppKey for OTAA.
    set_hex(fields.key, abp ? dev_addr : dev_eui);
    fields.profile = text(CsvColumn::profile);
    fields.appargs = text(CsvColumn::appargs);
    set_hex(fields.first_key, hex(abp ? CsvColumn::nwk_s_key : CsvColumn::join_eui));
    set_hex(fields.second_key, hex(abp ? CsvColumn::app_s_key : CsvColumn::app_key));
    return std::nullopt;
}

bool csv_row_empty(const CsvRow& row) {
    for (std::size_t i = 0; i < row.count; ++i) {
        const std::string_view f = row.fields[i];
        // A quick way out for the usual row. A field that starts with a blank still needs the full
        // trim below, since text may follow. A row with no fields counts as empty.
        if (!f.empty() && !is_blank(f.front())) {
            return false;
        }
        if (!trimmed(f).empty()) {
            return false;
        }
    }
    return true;
}

bool looks_like_csv_header(std::string_view line) {
    // The cut bounds the work on a very long first line. Folding lets "dev_eui;app_key" match, and
    // the name is found anywhere in the line, whatever the delimiter.
    const std::string lower = folded(line.substr(0, kMaxCsvRowBytes));
    return lower.find("deveui") != std::string::npos || lower.find("devaddr") != std::string::npos;
}
