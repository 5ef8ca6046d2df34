// The boot-environment output filter on any printer output.
//
// Checked: no address is given without a line that holds "ethaddr" and an
// '=', and when nothing is found the address is untouched; when the field
// between that line's first and second '=' is a plain address (six groups of
// one or two hex digits joined by ':', then the end of the field), exactly
// that address is found.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "boot_env.h"
#include "fuzz_support.h"

namespace {

using fuzz::check;
using fuzz::digit_value;

// The address written plainly in `field`; false when it is not written so.
bool plain_address(std::string_view field, HardwareAddress& address) {
    std::size_t pos = 0;
    for (std::size_t group = 0; group < address.size(); ++group) {
        if (group > 0) {
            if (pos >= field.size() || field[pos] != ':') {
                return false;
            }
            ++pos;
        }
        int value = 0;
        std::size_t digits = 0;
        while (pos < field.size() && digits < 3 && digit_value(field[pos]) >= 0) {
            value = value * 16 + digit_value(field[pos++]);
            ++digits;
        }
        if (digits == 0 || digits > 2) {
            return false;
        }
        address[group] = static_cast<uint8_t>(value);
    }
    return pos == field.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    constexpr HardwareAddress kUntouched = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
    HardwareAddress address = kUntouched;
    const bool found = filter_ethaddr_output(output, address);

    // The first line holding "ethaddr", and its field.
    std::string_view line;
    bool has_line = false;
    for (std::string_view rest = output; !rest.empty() && !has_line;) {
        const auto end = rest.find('\n');
        line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        has_line = line.find("ethaddr") != std::string_view::npos;
    }
    if (!found) {
        check(address == kUntouched, "no address found, but the address was changed");
    }
    if (!has_line || line.find('=') == std::string_view::npos) {
        check(!found, "an address without a line holding ethaddr and '='");
        return 0;
    }
    std::string_view field = line.substr(line.find('=') + 1);
    field = field.substr(0, field.find('='));
    HardwareAddress plain{};
    if (field.size() <= 63 && field.find('\0') == std::string_view::npos &&
        plain_address(field, plain)) {
        check(found, "a plainly written address was not found");
        check(address == plain, "a plainly written address was read wrong");
    }
    return 0;
}
