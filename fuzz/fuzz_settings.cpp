// The settings file reader (get_user_module_env) on any file text, any key
// and any buffer size.
//
// Input: one byte giving the buffer size (0 to 63), the key up to the first
// newline, then the settings file's text. The buffer is a heap block of
// exactly that size, so that a write past its end is caught. Checked: a key
// that is not found leaves the buffer untouched; a found one fills it with
// NUL-terminated text that is a piece of the file, cut to size - 1 bytes and
// found on a line that names the key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tolvark.h"

namespace {

using fuzz::check;

constexpr unsigned char kUntouched = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const fuzz::MemFile settings("settings");
    if (size < 1) {
        return 0;
    }
    const std::size_t buffer_size = data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos) {
        return 0;
    }
    // The library sees the key up to its first NUL, if any.
    std::string key(rest.substr(0, newline));
    key.resize(std::strlen(key.c_str()));
    const std::string_view text = rest.substr(newline + 1);
    settings.write(text);

    const std::unique_ptr<char[]> buffer(new char[buffer_size == 0 ? 1 : buffer_size]);
    std::memset(buffer.get(), kUntouched, buffer_size == 0 ? 1 : buffer_size);
    const int rc = get_user_module_env(settings.path(), key.c_str(), buffer.get(), buffer_size);
    if (rc != 0) {
        for (std::size_t i = 0; i < buffer_size; ++i) {
            check(static_cast<unsigned char>(buffer[i]) == kUntouched,
                  "a key that was not found changed the buffer");
        }
        return 0;
    }
    check(buffer_size > 0, "a value was stored into a buffer of size 0");
    check(text.find(key) != std::string_view::npos, "a key was found that the file does not hold");
    const void* nul = std::memchr(buffer.get(), '\0', buffer_size);
    check(nul != nullptr, "the value is not NUL-terminated within the buffer");
    const std::size_t length = static_cast<const char*>(nul) - buffer.get();
    check(length <= buffer_size - 1, "the value is longer than size - 1");
    const std::string_view value(buffer.get(), length);
    check(text.find(value) != std::string_view::npos, "the value is not a piece of the file");
    // The value lies on a line that holds the key before an '='.
    bool on_key_line = value.empty();
    for (std::size_t at = text.find(value); at != std::string_view::npos && !on_key_line;
         at = text.find(value, at + 1)) {
        const auto newline_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        const std::size_t from = newline_before == std::string_view::npos ? 0 : newline_before + 1;
        const std::string_view before = text.substr(from, at - from);
        const auto equals = before.find('=');
        on_key_line = equals != std::string_view::npos &&
                      before.substr(0, equals).find(key) != std::string_view::npos;
    }
    check(on_key_line, "the value does not follow its key and '=' on one line");
    return 0;
}
