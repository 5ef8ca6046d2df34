// Devices from a CSV file with a header row: the columns found by name, and
// each row turned into the fields a node-list line would give.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "csv_reader.h"
#include "node_line.h"

/// The columns a header can name.
enum class CsvColumn {
    dev_eui,
    join_eui,
    app_key,
    dev_addr,
    nwk_s_key,
    app_s_key,
    profile,
    appargs,
    mode
};

inline constexpr std::size_t kCsvColumnCount = 9;

/// Where each column is: its field index, or -1 when the header lacks it.
struct CsvColumns {
    std::array<int, kCsvColumnCount> index{-1, -1, -1, -1, -1, -1, -1, -1, -1};

    [[nodiscard]] int at(CsvColumn c) const { return index[static_cast<std::size_t>(c)]; }
};

/// What a header row gave.
struct CsvHeader {
    CsvColumns columns;
    std::string error;  ///< why the header cannot be used (names the missing columns); "" if it can
    std::string unknown;  ///< the names of columns that are not ours, as written, joined by ", "
};

/// Reads the header row (split into fields). A name is matched ignoring
/// case, blanks, '_' and '-'; AppEUI names the JoinEUI column and activation
/// the mode column. Usable when it holds the columns of at least one mode
/// in full: DevEUI and AppKey, or DevAddr, NwkSKey and AppSKey.
CsvHeader read_csv_header(const CsvRow& header);

/// `field` as the hex digits it stands for: blanks around it dropped, and a
/// ':', '-' or blank dropped where it stands between pairs of hex digits.
/// Anything else is kept, for the check to name. The result is `field`
/// itself or a view into `scratch`.
std::string_view strip_hex(std::string_view field, std::string& scratch);

/// The device of a row (split into fields): its mode from the mode column,
/// or, without one (or with the column empty), OTAA when it has a DevEUI and
/// ABP when it has a DevAddr; or the failure of a row that has no mode.
/// Hex fields are stripped in place, and `fields` views point into `row`;
/// an empty field is absent, an empty profile or appargs is "".
std::optional<LineFailure> csv_device(const CsvColumns& columns, CsvRow& row, DeviceFields& fields);

/// True when every field of the row is empty or blank (a spreadsheet's empty row).
bool csv_row_empty(const CsvRow& row);

/// True when `line` names DevEUI or DevAddr (ignoring case): a first line
/// that may be a CSV header.
bool looks_like_csv_header(std::string_view line);
