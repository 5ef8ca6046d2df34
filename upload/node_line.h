// One line of a node list: the ABP and OTAA forms, the field checks and the
// JSON body sent to the network server. Pure functions: no files, no network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "byte_scan.h"

/// The three forms of the error record, one per kind of failure.
enum class RecordForm {
    format_error,        ///< "Error : Line %d - format error"
    device_error,        ///< "... Devaddr %s format error or network server node list is full"
    server_unreachable,  ///< "... Devaddr %s not registered, network server unreachable"
};

/// The activation mode of a device.
enum class DeviceMode { abp, otaa };

/// A device's fields as its source read them (a node-list line, a CSV row),
/// before they are checked. Absent: the source has no such field; views into
/// text that the source owns.
struct DeviceFields {
    DeviceMode mode = DeviceMode::abp;
    std::optional<std::string_view> key;         ///< DevAddr (ABP) or DevEUI (OTAA)
    std::optional<std::string_view> profile;     ///< sent as written
    std::optional<std::string_view> appargs;     ///< sent as written
    std::optional<std::string_view> first_key;   ///< NwkSKey (ABP) or AppEUI (OTAA)
    std::optional<std::string_view> second_key;  ///< AppSKey (ABP) or AppKey (OTAA)
};

/// A line that passed every check: what to send and where.
struct DeviceRequest {
    std::string api_path;   ///< "api/nodes" (ABP) or "api/devices" (OTAA)
    std::string body;       ///< the JSON object, one line, no whitespace
    std::string key_field;  ///< DevAddr or DevEUI as written in the line
    std::string warning;    ///< what looks mistyped but does not stop the line; "" if nothing
};

/// A line that failed a check: the record form to write and what to tell the user.
struct LineFailure {
    RecordForm form = RecordForm::format_error;
    std::optional<DeviceMode> mode;  ///< the line's mode, when it has one
    std::string key_field;           ///< DevAddr or DevEUI as written; empty for a format error
    std::string message;             ///< names the field and what is wrong with it
};

/// The outcome of parse_node_line.
using ParsedLine = std::variant<DeviceRequest, LineFailure>;

/// The line up to (not including) its first carriage return or newline.
std::string_view cut_line(std::string_view line);

/// 0 when `text` is present, exactly `length` characters long and made of hex
/// digits only; -1 otherwise.
int check_hex_field(std::optional<std::string_view> text, std::size_t length);

/// The length of the well-formed UTF-8 sequence at text[at] (no overlong
/// forms, surrogates or code points past U+10FFFF); 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

/// `text` as the inside of a JSON string: '"' and '\' get a backslash, the
/// control characters 0x00-0x1F become \u00XX, every other byte is kept.
std::string json_escape(std::string_view text);

/// Splits one node-list line, without its line end (see cut_line), into
/// `fields` (views into `line`); the format failure of a line that begins
/// with neither mode word.
std::optional<LineFailure> split_node_line(std::string_view line, DeviceFields& fields);

/// split_node_line, leaving in `classes` the byte sets of the line (see
/// plainly_good); for a line longer than byte_scan::kClassSpan, or one
/// without a mode word, they describe nothing.
std::optional<LineFailure> split_node_line(std::string_view line, DeviceFields& fields,
                                           byte_scan::Classes& classes);

/// True when check_device passes `d` and has nothing to warn about, as the
/// byte sets `classes` of `text` show: every key of the mode there with
/// its length and in hex digits (an OTAA AppEUI absent or 16 of them), and
/// a profile and appargs of ASCII only. False when they do not show it (a
/// field outside the bytes they describe, such as a CSV field with its
/// separators dropped, or any fault): check_device then tells. A shortcut
/// past check_device for the common line, never a different verdict.
bool plainly_good(const DeviceFields& d, std::string_view text, const byte_scan::Classes& classes);

/// Every check of a device's fields: the failure, or none, with `warning`
/// set as DeviceRequest::warning would be.
std::optional<LineFailure> check_device(const DeviceFields& d, std::string& warning);

/// The request of fields that passed check_device.
DeviceRequest build_device_request(const DeviceFields& d);

/// Length of the node-list line that holds these fields, each once and
/// comma-separated, an absent one as empty.
std::size_t node_line_length(const DeviceFields& d);

/// Turns one physical line (without or with its line ending; it is cut at the
/// first CR or LF) into a request or a failure. The line may hold any bytes.
ParsedLine parse_node_line(std::string_view line);

/// The checks of parse_node_line without building the request: the failure,
/// or none, with `warning` set as DeviceRequest::warning would be.
std::optional<LineFailure> check_node_line(std::string_view line, std::string& warning);
