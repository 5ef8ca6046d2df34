// One node-list line, any bytes, through the device-line handling up to the
// request: the mode and field checks, the API path and the JSON body (no
// network), and the error record's text for a line that fails.
//
// Checked against a small model of the line format: the outcome and the key
// field are those the fields call for; a body parses as a JSON object whose
// members are exactly the expected ones, in order, each equal to its field
// (whenever the fields are valid UTF-8; otherwise the same holds with every
// byte above 0x7F read as '?'), and it has no whitespace outside its strings.
// A line that the shortcut past the field checks takes is valid and has
// nothing to warn about.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error_record.h"
#include "fuzz_support.h"
#include "node_line.h"

namespace {

using fuzz::check;
using Json = nlohmann::ordered_json;
using Member = std::pair<std::string, std::string>;

bool hex_of_length(const std::optional<std::string_view>& field, std::size_t length) {
    return field && field->size() == length &&
           std::ranges::all_of(*field, [](char c) { return fuzz::digit_value(c) >= 0; });
}

// The first six fields; a run of commas separates two fields.
std::array<std::optional<std::string_view>, 6> fields_of(std::string_view line) {
    std::array<std::optional<std::string_view>, 6> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size() && count < fields.size(); ++i) {
        if (i == line.size() || line[i] == ',') {
            if (i > start) {
                fields[count++] = line.substr(start, i - start);
            }
            start = i + 1;
        }
    }
    return fields;
}

// What the model expects of a line.
struct Expected {
    bool accepted = false;
    RecordForm form = RecordForm::format_error;
    std::string key;
    std::string api_path;
    std::vector<Member> members;
};

Expected expect(std::string_view line) {
    Expected e;
    const auto f = fields_of(line);
    const bool abp = line.substr(0, 3) == "ABP";
    if (!abp && line.substr(0, 4) != "OTAA") {
        return e;
    }
    if (!f[1]) {
        return e;
    }
    e.form = RecordForm::device_error;
    e.key = *f[1];
    if (abp) {
        if (!hex_of_length(f[1], 8) || !hex_of_length(f[4], 32) || !hex_of_length(f[5], 32)) {
            return e;
        }
        e.accepted = true;
        e.api_path = "api/nodes";
        e.members = {{"devaddr", std::string(*f[1])},
                     {"profile", std::string(*f[2])},
                     {"appargs", std::string(*f[3])},
                     {"nwkskey", std::string(*f[4])},
                     {"appskey", std::string(*f[5])}};
        return e;
    }
    if (!hex_of_length(f[1], 16) || !hex_of_length(f[5], 32)) {
        return e;
    }
    e.accepted = true;
    e.api_path = "api/devices";
    e.members = {{"deveui", std::string(*f[1])},
                 {"profile", std::string(*f[2])},
                 {"appargs", std::string(*f[3])}};
    if (hex_of_length(f[4], 16)) {
        e.members.emplace_back("appeui", std::string(*f[4]));
    }
    e.members.emplace_back("appkey", std::string(*f[5]));
    return e;
}

std::string high_bytes_as_question_marks(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = '?';
        }
    }
    return text;
}

// The body parses to exactly `members`, in order, after `map` of both.
template <typename Map>
void check_members(const std::string& body, const std::vector<Member>& members, Map map) {
    const Json parsed = Json::parse(map(body), nullptr, false);
    check(!parsed.is_discarded(), "the body is not valid JSON");
    check(parsed.is_object(), "the body is not a JSON object");
    check(parsed.size() == members.size(), "the body has other members than the fields");
    std::size_t i = 0;
    for (const auto& [key, value] : parsed.items()) {
        check(key == members[i].first, "a member is missing, misnamed or out of order");
        check(value.is_string(), "a member's value is not a string");
        check(value.get<std::string>() == map(members[i].second),
              "a member's value differs from its field");
        ++i;
    }
}

// No blank, tab, CR or LF outside the body's strings.
bool compact(std::string_view body) {
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string_view line = cut_line(raw);
    check(line.find_first_of("\r\n") == std::string_view::npos, "cut_line left a line ending");
    check(raw.substr(0, line.size()) == line, "cut_line changed the line");

    const Expected e = expect(line);
    DeviceFields fields;
    byte_scan::Classes classes;
    if (!split_node_line(line, fields, classes) && plainly_good(fields, line, classes)) {
        std::string warning;
        check(e.accepted && !check_device(fields, warning) && warning.empty(),
              "a line taken past the field checks fails them or has a warning");
    }
    const ParsedLine parsed = parse_node_line(raw);
    if (const auto* failure = std::get_if<LineFailure>(&parsed)) {
        check(!e.accepted, "a valid line was refused");
        check(failure->form == e.form, "wrong record form");
        check(failure->key_field == e.key, "wrong key field");
        check(!failure->message.empty(), "a failure without a message");
        const std::string record = error_record_text(failure->form, 7, failure->key_field, line);
        check(record.starts_with("Error : Line 7 - "), "record message line");
        check(record.ends_with("\n" + std::string(line) + "\n\n"),
              "record does not end in the line");
        return 0;
    }
    const auto& request = std::get<DeviceRequest>(parsed);
    check(e.accepted, "an invalid line was accepted");
    check(request.api_path == e.api_path, "wrong API path");
    check(request.key_field == e.key, "wrong key field");
    check(compact(request.body), "whitespace outside the body's strings");
    check_members(request.body, e.members, high_bytes_as_question_marks);
    bool utf8 = true;
    for (const auto& member : e.members) {
        utf8 = utf8 && fuzz::valid_utf8(member.second);
    }
    if (utf8) {
        check_members(request.body, e.members, [](const std::string& s) { return s; });
    }
    return 0;
}
