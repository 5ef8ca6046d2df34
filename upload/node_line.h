// One line of a node list: the ABP and OTAA forms, the field checks and the
// JSON body sent to the network server. Pure functions: no files, no network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

/// The three forms of the error record, one per kind of failure.
enum class RecordForm {
    format_error,        ///< "Error : Line %d - format error"
    device_error,        ///< "... Devaddr %s format error or network server node list is full"
    server_unreachable,  ///< "... Devaddr %s not registered, network server unreachable"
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
    std::string key_field;  ///< DevAddr or DevEUI as written; empty for a format error
    std::string message;    ///< names the field and what is wrong with it
};

/// The outcome of parse_node_line.
using ParsedLine = std::variant<DeviceRequest, LineFailure>;

/// The line up to (not including) its first carriage return or newline.
std::string_view cut_line(std::string_view line);

/// 0 when `text` is present, exactly `length` characters long and made of hex
/// digits only; -1 otherwise.
int check_hex_field(std::optional<std::string_view> text, std::size_t length);

/// `text` as the inside of a JSON string: '"' and '\' get a backslash, the
/// control characters 0x00-0x1F become \u00XX, every other byte is kept.
std::string json_escape(std::string_view text);

/// Turns one physical line (without or with its line ending; it is cut at the
/// first CR or LF) into a request or a failure. The line may hold any bytes.
ParsedLine parse_node_line(std::string_view line);

/// The checks of parse_node_line without building the request: the failure,
/// or none, with `warning` set as DeviceRequest::warning would be.
std::optional<LineFailure> check_node_line(std::string_view line, std::string& warning);
