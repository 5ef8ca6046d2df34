#include "node_line.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "byte_scan.h"
#include "hex_digit.h"

namespace {

constexpr std::size_t kFieldCount = 6;

// Splits a line that begins with a mode word into the fields after it: a
// run of commas is one separator, so no field is empty, and a field the
// line does not have stays absent. Fields after the sixth are ignored.
// `classes` is left with the byte sets of the line, or, for a line longer
// than byte_scan::kClassSpan, describing nothing.
void split_fields(std::string_view line, DeviceFields& d, byte_scan::Classes& classes) {
    // Where the fields found begin and end, the mode word first, set into
    // `d` at the end. (Left without a value until set: zeroing them for
    // every line costs more than the rest.)
    std::size_t begins[kFieldCount];
    std::size_t ends[kFieldCount];
    std::size_t count = 0;
    std::size_t start = 0;
    // Ends the field that began at `start` at `end`; false once six are taken.
    const auto end_field = [&](std::size_t end) {
        if (end > start) {
            begins[count] = start;
            ends[count++] = end;
        }
        start = end + 1;
        return count < kFieldCount;
    };
    std::size_t span = 0;
    bool more = true;
    do {
        byte_scan::classify(line.substr(span), ',', classes);
        more = byte_scan::each_in(classes.separator, classes.size,
                                  [&](std::size_t at) { return end_field(span + at); });
        span += classes.size;
    } while (more && span < line.size());
    if (more) {
        end_field(line.size());
    }
    if (line.size() > byte_scan::kClassSpan) {
        classes.size = 0;  // the sets of a later span: they describe nothing from the start
    }
    // Each field set in place: a copy of a field just made would stall on
    // its flag, written a byte at a time.
    const auto set = [&](std::optional<std::string_view>& slot, std::size_t i) {
        if (i < count) {
            slot = std::string_view(line.data() + begins[i], ends[i] - begins[i]);
        } else {
            slot.reset();
        }
    };
    set(d.key, 1);
    set(d.profile, 2);
    set(d.appargs, 3);
    set(d.first_key, 4);
    set(d.second_key, 5);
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

LineFailure format_error(std::optional<DeviceMode> mode, std::string message) {
    return LineFailure{RecordForm::format_error, mode, {}, std::move(message)};
}

LineFailure device_error(DeviceMode mode, std::string_view key_field, std::string message) {
    return LineFailure{RecordForm::device_error, mode, std::string(key_field), std::move(message)};
}

// An OTAA device's AppEUI that is left out although it looks mistyped: what
// to tell the user; "" when there is nothing to tell.
std::string appeui_warning(const DeviceFields& d) {
    const auto& appeui = d.first_key;
    if (d.mode == DeviceMode::abp || !appeui || hex_field_ok(appeui, 16) ||
        !looks_mistyped_eui(*appeui)) {
        return {};
    }
    return hex_field_problem("AppEUI", appeui, 16) + "; it is left out of the request";
}

// The position (from 1) of the first byte of `text` that does not begin a
// well-formed UTF-8 sequence; 0 when the whole text is UTF-8. Runs of ASCII
// are passed eight bytes at a time, the last few bytes at once.
std::size_t first_non_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::uint64_t word = 0;
        const std::size_t take = std::min<std::size_t>(8, text.size() - i);
        std::memcpy(&word, text.data() + i, take);
        if ((word & byte_scan::bytes_of(0x80)) == 0) {
            i += take;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            return i + 1;
        }
        i += length;
    }
    return 0;
}

// A profile or appargs that is not UTF-8, which JSON text must be: the
// network server will likely refuse it, although it is sent as it stands.
std::string utf8_warning(const DeviceFields& d) {
    const auto is_utf8 = [](const std::optional<std::string_view>& field) {
        return !field || first_non_utf8(*field) == 0;
    };
    if (is_utf8(d.profile) && is_utf8(d.appargs)) {
        return {};
    }
    std::string warning;
    for (const bool profile : {true, false}) {
        const auto& field = profile ? d.profile : d.appargs;
        if (const std::size_t at = field ? first_non_utf8(*field) : 0; at != 0) {
            warning += warning.empty() ? "" : "; ";
            warning += std::string(profile ? "profile" : "appargs") + " is not valid UTF-8 (byte " +
                       std::to_string(at) + ")";
        }
    }
    return warning.empty() ? warning
                           : warning +
                                 ": it is sent as it stands, and the network server may "
                                 "refuse it";
}

// Every warning of a good line, joined with "; "; "" when there is none.
std::string line_warning(const DeviceFields& d) {
    std::string warning = appeui_warning(d);
    const std::string utf8 = utf8_warning(d);
    if (!warning.empty() && !utf8.empty()) {
        warning += "; ";
    }
    warning += utf8;
    return warning;
}

std::string_view value(const std::optional<std::string_view>& field) {
    return field ? *field : std::string_view();
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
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

std::optional<LineFailure> split_node_line(std::string_view line, DeviceFields& fields) {
    byte_scan::Classes classes;
    return split_node_line(line, fields, classes);
}

std::optional<LineFailure> split_node_line(std::string_view line, DeviceFields& fields,
                                           byte_scan::Classes& classes) {
    // The mode word is looked for at the very start of the line; "ABP" first.
    const bool abp = line.starts_with("ABP");
    if (!abp && !line.starts_with("OTAA")) {
        classes.size = 0;
        fields = DeviceFields{fields.mode, {}, {}, {}, {}, {}};
        return format_error(std::nullopt, "the line begins with neither ABP nor OTAA");
    }
    fields.mode = abp ? DeviceMode::abp : DeviceMode::otaa;
    split_fields(line, fields, classes);
    return std::nullopt;
}

bool plainly_good(const DeviceFields& d, std::string_view text, const byte_scan::Classes& classes) {
    // (The fields by reference: a copy of one just written stalls on its flag.)
    const auto hex = [&](const std::optional<std::string_view>& field, std::size_t length) {
        return field && field->size() == length && classes.none_in(classes.non_hex, text, *field);
    };
    const auto ascii = [&](const std::optional<std::string_view>& field) {
        return !field || field->empty() || (classes.ascii && classes.contains(text, *field));
    };
    const bool keys =
        d.mode == DeviceMode::abp
            ? hex(d.key, 8) && hex(d.first_key, 32) && hex(d.second_key, 32)
            // An AppEUI that is not 16 hex digits may be worth a warning.
            : hex(d.key, 16) && (!d.first_key || hex(d.first_key, 16)) && hex(d.second_key, 32);
    return keys && ascii(d.profile) && ascii(d.appargs);
}

std::optional<LineFailure> check_device(const DeviceFields& d, std::string& warning) {
    warning.clear();
    const bool abp = d.mode == DeviceMode::abp;
    if (!d.key) {
        return format_error(d.mode, std::string(abp ? "DevAddr" : "DevEUI") + " is missing");
    }
    // DevAddr, NwkSKey, AppSKey; or DevEUI, AppKey: the first that fails.
    struct Key {
        const char* name;
        std::optional<std::string_view> field;
        std::size_t length;
    };
    const Key keys[3] = {{abp ? "DevAddr" : "DevEUI", d.key, abp ? 8U : 16U},
                         {abp ? "NwkSKey" : "AppKey", abp ? d.first_key : d.second_key, 32},
                         {"AppSKey", d.second_key, 32}};
    const std::size_t count = abp ? 3 : 2;
    for (std::size_t k = 0; k < count; ++k) {
        if (!hex_field_ok(keys[k].field, keys[k].length)) {
            return device_error(d.mode, *d.key,
                                hex_field_problem(keys[k].name, keys[k].field, keys[k].length));
        }
    }
    warning = line_warning(d);
    return std::nullopt;
}

DeviceRequest build_device_request(const DeviceFields& d) {
    const bool abp = d.mode == DeviceMode::abp;
    DeviceRequest request{abp ? "api/nodes" : "api/devices", "{", std::string(value(d.key)),
                          line_warning(d)};
    request.body.reserve(160 + value(d.profile).size() + value(d.appargs).size());
    append_member(request.body, abp ? "devaddr" : "deveui", value(d.key));
    append_member(request.body, "profile", value(d.profile));
    append_member(request.body, "appargs", value(d.appargs));
    if (abp) {
        append_member(request.body, "nwkskey", value(d.first_key));
        append_member(request.body, "appskey", value(d.second_key));
    } else {
        // An AppEUI that is not 16 hex digits (a placeholder such as "-") is left out.
        if (hex_field_ok(d.first_key, 16)) {
            append_member(request.body, "appeui", *d.first_key);
        }
        append_member(request.body, "appkey", value(d.second_key));
    }
    request.body += '}';
    return request;
}

std::size_t node_line_length(const DeviceFields& d) {
    return (d.mode == DeviceMode::abp ? 3 : 4) + 5 + value(d.key).size() + value(d.profile).size() +
           value(d.appargs).size() + value(d.first_key).size() + value(d.second_key).size();
}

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
    DeviceFields fields;
    if (auto failure = split_node_line(cut_line(line), fields)) {
        return std::move(*failure);
    }
    std::string warning;
    if (auto failure = check_device(fields, warning)) {
        return std::move(*failure);
    }
    return build_device_request(fields);
}

std::optional<LineFailure> check_node_line(std::string_view line, std::string& warning) {
    DeviceFields fields;
    if (auto failure = split_node_line(cut_line(line), fields)) {
        return failure;
    }
    return check_device(fields, warning);
}
