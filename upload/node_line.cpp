#include "node_line.h"

#include <array>

#include "hex_digit.h"

namespace {

constexpr std::size_t kFieldCount = 6;

// Fields 1 to 6 of the line; a run of commas is one separator, so no field is
// empty, and a field the line does not have stays absent.
using Fields = std::array<std::optional<std::string_view>, kFieldCount>;

Fields split_fields(std::string_view line) {
    Fields fields;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < kFieldCount && pos < line.size()) {
        if (line[pos] == ',') {
            ++pos;
            continue;
        }
        std::size_t end = line.find(',', pos);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        fields[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    return fields;
}

// Empty when `field` is a valid hex field of `length` digits, else what is wrong.
std::string hex_field_problem(std::string_view name, std::optional<std::string_view> field,
                              std::size_t length) {
    std::string what(name);
    if (!field) {
        return what + " is missing";
    }
    if (field->size() != length) {
        return what + " must be " + std::to_string(length) + " hex digits, got " +
               std::to_string(field->size()) + (field->size() == 1 ? " character" : " characters");
    }
    for (std::size_t i = 0; i < field->size(); ++i) {
        if (!is_hex_digit((*field)[i])) {
            return what + " has a non-hex character at position " + std::to_string(i + 1);
        }
    }
    return {};
}

void append_member(std::string& body, std::string_view key, std::string_view value) {
    if (body.size() > 1) {
        body += ',';
    }
    body += '"';
    body += key;
    body += "\":\"";
    body += json_escape(value);
    body += '"';
}

LineFailure format_error(std::string message) {
    return LineFailure{RecordForm::format_error, {}, std::move(message)};
}

LineFailure device_error(std::string_view key_field, std::string message) {
    return LineFailure{RecordForm::device_error, std::string(key_field), std::move(message)};
}

ParsedLine parse_abp(const Fields& f) {
    if (!f[1]) {
        return format_error("DevAddr is missing");
    }
    const std::string_view devaddr = *f[1];
    if (auto problem = hex_field_problem("DevAddr", f[1], 8); !problem.empty()) {
        return device_error(devaddr, problem);
    }
    for (auto [name, index] : {std::pair{"NwkSKey", 4}, std::pair{"AppSKey", 5}}) {
        if (auto problem = hex_field_problem(name, f[index], 32); !problem.empty()) {
            return device_error(devaddr, problem);
        }
    }
    // Fields 3 and 4 are present: field 6 could not be otherwise.
    DeviceRequest request{"api/nodes", "{", std::string(devaddr)};
    append_member(request.body, "devaddr", devaddr);
    append_member(request.body, "profile", *f[2]);
    append_member(request.body, "appargs", *f[3]);
    append_member(request.body, "nwkskey", *f[4]);
    append_member(request.body, "appskey", *f[5]);
    request.body += '}';
    return request;
}

ParsedLine parse_otaa(const Fields& f) {
    if (!f[1]) {
        return format_error("DevEUI is missing");
    }
    const std::string_view deveui = *f[1];
    if (auto problem = hex_field_problem("DevEUI", f[1], 16); !problem.empty()) {
        return device_error(deveui, problem);
    }
    if (auto problem = hex_field_problem("AppKey", f[5], 32); !problem.empty()) {
        return device_error(deveui, problem);
    }
    DeviceRequest request{"api/devices", "{", std::string(deveui)};
    append_member(request.body, "deveui", deveui);
    append_member(request.body, "profile", *f[2]);
    append_member(request.body, "appargs", *f[3]);
    // An AppEUI that is not 16 hex digits (a placeholder such as "-") is left out.
    if (check_hex_field(f[4], 16) == 0) {
        append_member(request.body, "appeui", *f[4]);
    }
    append_member(request.body, "appkey", *f[5]);
    request.body += '}';
    return request;
}

}  // namespace

std::string_view cut_line(std::string_view line) {
    return line.substr(0, line.find_first_of("\r\n"));
}

int check_hex_field(std::optional<std::string_view> text, std::size_t length) {
    return hex_field_problem("", text, length).empty() ? 0 : -1;
}

std::string json_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

ParsedLine parse_node_line(std::string_view line) {
    line = cut_line(line);
    // The mode word is looked for at the very start of the line; "ABP" first.
    const Fields fields = split_fields(line);
    if (line.starts_with("ABP")) {
        return parse_abp(fields);
    }
    if (line.starts_with("OTAA")) {
        return parse_otaa(fields);
    }
    return format_error("the line begins with neither ABP nor OTAA");
}
