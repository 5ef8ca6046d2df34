// A CSV file (RFC 4180) read as rows: a quoted field may hold the separator,
// doubled quotes and line breaks, so one row may span several physical lines.
// Rows are read in bounded memory whatever their length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_scan.h"
#include "line_reader.h"

/// The most bytes of a row that are kept; a longer row is read to its end
/// and marked too long.
inline constexpr std::size_t kMaxCsvRowBytes = 1 << 16;

/// One row: its bytes as read, where it starts, and (after split_csv_row)
/// its fields.
struct CsvRow {
    std::string text;         ///< the row as read, its line end included
    std::size_t ending = 0;   ///< bytes of the line end at the end of `text`
    std::int64_t number = 0;  ///< the physical line where the row starts (1 for the first)
    bool quoted = false;      ///< a double quote occurs in the row
    bool too_long = false;    ///< longer than kMaxCsvRowBytes: `text` holds its start only
    bool open_quote = false;  ///< the file ends inside a quoted field
    std::size_t count = 0;    ///< fields in use (split_csv_row)
    /// Fields 0 to count-1, unquoted: views into `text`, or into `storage`
    /// for a row with quotes.
    std::vector<std::string_view> fields;
    std::vector<std::string> storage;  ///< the unquoted fields of a row with quotes
    std::vector<std::string> scratch;  ///< fields rewritten by strip_hex, one per column
    /// The byte sets of line() with the separator, for a row without quotes
    /// (split_csv_row); they describe nothing (size 0) for a row with quotes.
    byte_scan::Classes classes;

    /// The row without its line end.
    [[nodiscard]] std::string_view line() const { return {text.data(), text.size() - ending}; }
    /// Field `i`, or "" past the last one.
    [[nodiscard]] std::string_view field(std::size_t i) const {
        return i < count ? fields[i] : std::string_view();
    }
};

/// Reads the rows of a descriptor it does not own, from its current offset.
/// A UTF-8 byte-order mark at the start is skipped; one of UTF-16 is noted
/// (utf16()). Rows of only blanks and tabs are counted but not returned. A
/// row ends at a newline, a carriage return and a newline, or a carriage
/// return alone, outside quotes.
class CsvReader : BufferedInput {
public:
    /// `stop` and `lines_before` as for LineReader.
    explicit CsvReader(int fd, bool (*stop)() = nullptr, std::int64_t lines_before = 0);

    /// Reads the next row's text into `row` (its fields are not touched).
    ReadResult read(CsvRow& row);

    /// Reads only the rows from file offset `begin` (where a row starts) up
    /// to `end` (where one ends; -1: the end of the file), as rows after the
    /// header: no byte-order mark is looked for. Called before the first read.
    void limit_to(std::int64_t begin, std::int64_t end);
    using BufferedInput::buffered;
    using BufferedInput::descriptor;

    /// Physical lines ended so far, blank ones included.
    [[nodiscard]] std::int64_t lines_read() const { return number_; }
    /// The system's reason for the read error.
    [[nodiscard]] int error() const { return error_; }
    /// The separator once the header is known; before, any of ',', ';' and
    /// tab ends a field for telling where quoted fields begin.
    void set_delimiter(char delimiter) { delimiter_ = delimiter; }
    /// The file began with the byte-order mark of UTF-16 (either order).
    [[nodiscard]] bool utf16() const { return utf16_; }

private:
    enum class Scan { row, nothing, failed };
    /// Where the reading of one row stands.
    struct RowScan {
        bool in_quotes = false;
        bool after_cr = false;  ///< inside quotes: the byte before was a carriage return
        std::size_t closed_at = static_cast<std::size_t>(-1);  ///< row_bytes_ after the last
                                                               ///< closing quote
    };
    Scan scan_row(CsvRow& row);
    void take_quoted(CsvRow& row, RowScan& scan);
    bool take_line_end(CsvRow& row);
    bool end_row(CsvRow& row, const char* stop);
    bool start();
    void take(CsvRow& row, const char* to);
    [[nodiscard]] bool is_delimiter(char c) const;
    [[nodiscard]] bool opens_field(const CsvRow& row, std::size_t closed_at) const;

    std::int64_t number_ = 0;
    bool started_ = false;
    bool utf16_ = false;
    char delimiter_ = 0;
    std::size_t row_bytes_ = 0;  // bytes of the row being read, also those not kept
};

/// Splits row.line() into row.fields at `delimiter` outside quotes. A field
/// that begins with a double quote (after blanks) is unquoted: its doubled
/// quotes become one, blanks after its closing quote are dropped, and other
/// text after it is kept as written. Unquoted fields are kept as written.
void split_csv_row(CsvRow& row, char delimiter);

/// The separator of a header row: the first of ',', ';' and tab that it
/// holds outside quotes; ',' when it holds none.
char csv_delimiter(std::string_view header);
