#include "node_line.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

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

bool hex_field_ok(std::optional<std::string_view> field, std::size_t length) {
    return field && field->size() == length && all_hex_digits(*field);
}

// Empty when `field` is a valid hex field of `length` digits, else what is wrong.
std::string hex_field_problem(std::string_view name, std::optional<std::string_view> field,
                              std::size_t length) {
    if (hex_field_ok(field, length)) {
        return {};
    }
    std::string what(name);
    if (!field) {
        return what + " is missing";
    }
    if (field->size() != length) {
        return what + " must be " + std::to_string(length) + " hex digits, got " +
               std::to_string(field->size()) + (field->size() == 1 ? " character" : " characters");
    }
    const auto* const bad = std::find_if_not(field->begin(), field->end(), is_hex_digit);
    return what + " has a non-hex character at position " +
           std::to_string(bad - field->begin() + 1);
}

// Hex digits only but not 16 of them, or 16 characters of which one is not a
// hex digit: a slip of the keyboard rather than a placeholder.
bool looks_mistyped_eui(std::string_view field) {
    const auto non_hex =
        std::count_if(field.begin(), field.end(), [](char c) { return !is_hex_digit(c); });
    return (non_hex == 0 && field.size() != 16) || (non_hex == 1 && field.size() == 16);
}

void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        if (byte >= 0x20) {
            out += '\\';
            out += text[i];
        } else {
            out += "\\u00";
            out += hex_digit_char(byte >> 4U);
            out += hex_digit_char(byte);
        }
    }
    out.append(text.substr(plain));
}

void append_member(std::string& body, std::string_view key, std::string_view value) {
    if (body.size() > 1) {
        body += ',';
    }
    body += '"';
    body += key;
    body += "\":\"";
    append_json_escaped(body, value);
    body += '"';
}

LineFailure format_error(std::string message) {
    return LineFailure{RecordForm::format_error, {}, std::move(message)};
}

LineFailure device_error(std::string_view key_field, std::string message) {
    return LineFailure{RecordForm::device_error, std::string(key_field), std::move(message)};
}

// A line whose checks passed: its mode and fields.
struct CheckedLine {
    bool abp = false;
    Fields fields{};
};

// Every check of the line, without building anything for a good line.
std::variant<CheckedLine, LineFailure> check_line(std::string_view line) {
    line = cut_line(line);
    // The mode word is looked for at the very start of the line; "ABP" first.
    const bool abp = line.starts_with("ABP");
    if (!abp && !line.starts_with("OTAA")) {
        return format_error("the line begins with neither ABP nor OTAA");
    }
    const Fields f = split_fields(line);
    const char* key_name = abp ? "DevAddr" : "DevEUI";
    if (!f[1]) {
        return format_error(std::string(key_name) + " is missing");
    }
    // DevAddr, NwkSKey, AppSKey; or DevEUI, AppKey. Fields 3 and 4 are present
    // when the last key is: a field cannot be empty.
    const std::array<std::pair<const char*, std::size_t>, 3> abp_keys = {
        {{"DevAddr", 8}, {"NwkSKey", 32}, {"AppSKey", 32}}};
    const std::array<std::pair<const char*, std::size_t>, 3> otaa_keys = {
        {{"DevEUI", 16}, {nullptr, 0}, {"AppKey", 32}}};
    const auto& keys = abp ? abp_keys : otaa_keys;
    const std::array<std::size_t, 3> index = {1, 4, 5};
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto [name, length] = keys[k];
        if (name != nullptr && !hex_field_ok(f[index[k]], length)) {
            return device_error(*f[1], hex_field_problem(name, f[index[k]], length));
        }
    }
    return CheckedLine{abp, f};
}

// An OTAA line's AppEUI that is left out although it looks mistyped: what to
// tell the user; "" when there is nothing to tell.
std::string appeui_warning(const CheckedLine& line) {
    const auto& appeui = line.fields[4];
    if (line.abp || hex_field_ok(appeui, 16) || !looks_mistyped_eui(*appeui)) {
        return {};
    }
    return hex_field_problem("AppEUI", appeui, 16) + "; it is left out of the request";
}

// The length of the well-formed UTF-8 sequence at text[at] (no overlong
// forms, surrogates or code points past U+10FFFF); 0 when there is none.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
    // By lead byte: the sequence's length and the range of its second byte.
    struct Lead {
        unsigned char first, last;
        std::size_t length;
        unsigned char low, high;
    };
    static constexpr std::array<Lead, 9> kLeads = {{{0x00, 0x7F, 1, 0, 0},
                                                    {0xC2, 0xDF, 2, 0x80, 0xBF},
                                                    {0xE0, 0xE0, 3, 0xA0, 0xBF},
                                                    {0xE1, 0xEC, 3, 0x80, 0xBF},
                                                    {0xED, 0xED, 3, 0x80, 0x9F},
                                                    {0xEE, 0xEF, 3, 0x80, 0xBF},
                                                    {0xF0, 0xF0, 4, 0x90, 0xBF},
                                                    {0xF1, 0xF3, 4, 0x80, 0xBF},
                                                    {0xF4, 0xF4, 4, 0x80, 0x8F}}};
    const auto byte = static_cast<unsigned char>(text[at]);
    const auto* lead = std::find_if(kLeads.begin(), kLeads.end(), [byte](const Lead& l) {
        return byte >= l.first && byte <= l.last;
    });
    if (lead == kLeads.end() || at + lead->length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < lead->length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? lead->low : 0x80) || next > (k == 1 ? lead->high : 0xBF)) {
            return 0;
        }
    }
    return lead->length;
}

// The position (from 1) of the first byte of `text` that does not begin a
// well-formed UTF-8 sequence; 0 when the whole text is UTF-8.
std::size_t first_non_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_at(text, i);
        if (length == 0) {
            return i + 1;
        }
        i += length;
    }
    return 0;
}

// A profile or appargs that is not UTF-8, which JSON text must be: the
// network server will likely refuse it, although it is sent as it stands.
std::string utf8_warning(const CheckedLine& line) {
    std::string warning;
    for (const std::size_t field : {2, 3}) {
        if (const std::size_t at = first_non_utf8(*line.fields[field]); at != 0) {
            warning += warning.empty() ? "" : "; ";
            warning += std::string(field == 2 ? "profile" : "appargs") +
                       " is not valid UTF-8 (byte " + std::to_string(at) + ")";
        }
    }
    return warning.empty() ? warning
                           : warning +
                                 ": it is sent as it stands, and the network server may "
                                 "refuse it";
}

// Every warning of a good line, joined with "; "; "" when there is none.
std::string line_warning(const CheckedLine& line) {
    std::string appeui = appeui_warning(line);
    std::string utf8 = utf8_warning(line);
    if (appeui.empty() || utf8.empty()) {
        return appeui + utf8;
    }
    return appeui + "; " + utf8;
}

DeviceRequest build_request(const CheckedLine& line) {
    const Fields& f = line.fields;
    DeviceRequest request{line.abp ? "api/nodes" : "api/devices", "{", std::string(*f[1]),
                          line_warning(line)};
    request.body.reserve(160 + f[2]->size() + f[3]->size());
    append_member(request.body, line.abp ? "devaddr" : "deveui", *f[1]);
    append_member(request.body, "profile", *f[2]);
    append_member(request.body, "appargs", *f[3]);
    if (line.abp) {
        append_member(request.body, "nwkskey", *f[4]);
        append_member(request.body, "appskey", *f[5]);
    } else {
        // An AppEUI that is not 16 hex digits (a placeholder such as "-") is left out.
        if (hex_field_ok(f[4], 16)) {
            append_member(request.body, "appeui", *f[4]);
        }
        append_member(request.body, "appkey", *f[5]);
    }
    request.body += '}';
    return request;
}

}  // namespace

std::string_view cut_line(std::string_view line) {
    for (const char end : {'\n', '\r'}) {
        if (const void* at = line.empty() ? nullptr : std::memchr(line.data(), end, line.size())) {
            line = line.substr(
                0, static_cast<std::size_t>(static_cast<const char*>(at) - line.data()));
        }
    }
    return line;
}

int check_hex_field(std::optional<std::string_view> text, std::size_t length) {
    return hex_field_ok(text, length) ? 0 : -1;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_json_escaped(out, text);
    return out;
}

ParsedLine parse_node_line(std::string_view line) {
    auto checked = check_line(line);
    if (auto* failure = std::get_if<LineFailure>(&checked)) {
        return std::move(*failure);
    }
    return build_request(std::get<CheckedLine>(checked));
}

std::optional<LineFailure> check_node_line(std::string_view line, std::string& warning) {
    auto checked = check_line(line);
    if (auto* failure = std::get_if<LineFailure>(&checked)) {
        return std::move(*failure);
    }
    warning = line_warning(std::get<CheckedLine>(checked));
    return std::nullopt;
}
