// A CSV file, any bytes, through the CSV reader, the header's columns and
// each row's device up to the request.
//
// Checked: every row's text is a piece of the input, in order, ending in its
// line end; a row without quotes is its fields joined by the separator; and
// a row that becomes a request gives the very request of the node-list line
// that holds the same fields, whenever such a line can be written (no field
// empty or holding a comma or line break); a row that the shortcut past the
// field checks takes passes them without a warning.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "csv_reader.h"
#include "csv_source.h"
#include "fuzz_support.h"
#include "handles.h"
#include "node_line.h"

namespace {

using fuzz::check;

fuzz::MemFile& input_file() {
    static fuzz::MemFile file("fuzz_csv");
    return file;
}

bool writable_in_a_line(std::optional<std::string_view> field) {
    return field && !field->empty() && field->find_first_of(",\r\n") == std::string_view::npos;
}

// The request must be that of the equivalent node-list line.
void check_against_node_line(const DeviceFields& d, const DeviceRequest& request) {
    const bool abp = d.mode == DeviceMode::abp;
    const auto first = abp ? d.first_key : d.first_key.value_or("-");
    if (!writable_in_a_line(d.profile) || !writable_in_a_line(d.appargs) ||
        !writable_in_a_line(first)) {
        return;
    }
    const std::string line = std::string(abp ? "ABP," : "OTAA,") + std::string(*d.key) + "," +
                             std::string(*d.profile) + "," + std::string(*d.appargs) + "," +
                             std::string(*first) + "," + std::string(*d.second_key);
    const ParsedLine parsed = parse_node_line(line);
    const auto* expected = std::get_if<DeviceRequest>(&parsed);
    check(expected != nullptr, "the equivalent node-list line fails");
    check(expected->body == request.body, "the body differs from the node-list line's");
    check(expected->api_path == request.api_path, "the path differs from the node-list line's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    input_file().write(input);
    const UniqueFd fd(::open(input_file().path(), O_RDONLY | O_CLOEXEC));
    check(fd.get() >= 0, "open the memory file");
    CsvReader reader(fd.get());
    CsvRow row;
    std::size_t cursor = 0;
    std::int64_t last_number = 0;
    std::optional<CsvColumns> columns;
    char delimiter = ',';
    while (reader.read(row) == ReadResult::line) {
        check(row.number > last_number, "row numbers do not grow");
        check(row.number <= reader.lines_read() + 1, "a row starts past the lines read");
        last_number = row.number;
        if (!row.too_long) {
            const std::size_t at = input.find(row.text, cursor);
            check(at != std::string_view::npos, "a row's text is not the next piece of the input");
            cursor = at + row.text.size();
        }
        const std::string_view end =
            std::string_view(row.text).substr(row.text.size() - row.ending);
        check(end.empty() || end == "\n" || end == "\r\n" || end == "\r", "a row's line end");
        if (!columns) {
            delimiter = csv_delimiter(row.line());
            reader.set_delimiter(delimiter);
            split_csv_row(row, delimiter);
            const CsvHeader header = read_csv_header(row);
            if (!header.error.empty()) {
                return 0;
            }
            columns = header.columns;
            continue;
        }
        split_csv_row(row, delimiter);
        if (!row.quoted && !row.too_long) {
            std::string joined;
            for (std::size_t i = 0; i < row.count; ++i) {
                joined += (i > 0 ? std::string(1, delimiter) : "") + std::string(row.field(i));
            }
            check(joined == row.line(), "the fields of a row without quotes are not the row");
        }
        DeviceFields fields;
        if (csv_device(*columns, row, fields)) {
            continue;
        }
        std::string warning;
        const bool failed = check_device(fields, warning).has_value();
        check(!plainly_good(fields, row.line(), row.classes) || (!failed && warning.empty()),
              "a row taken past the field checks fails them or has a warning");
        if (failed) {
            continue;
        }
        check_against_node_line(fields, build_device_request(fields));
    }
    return 0;
}
