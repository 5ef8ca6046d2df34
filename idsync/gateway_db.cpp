#include "gateway_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fd_io.h"
#include "handles.h"
#include "hex_digit.h"
#include "tolvark.h"

namespace {

constexpr char kStorageKey[] = "LORA_NS_DB_TO_SD";
constexpr off_t kIdOffset = 117;
constexpr size_t kIdSize = 8;
constexpr size_t kDataSize = 1024;
constexpr size_t kPathSize = 128;

// Digit values for '0' (0x30) up to 'f' (0x66); 255 between the ranges.
constexpr std::array<uint8_t, 55> kDigitValues = [] {
    std::array<uint8_t, 55> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        const char c = static_cast<char>('0' + i);
        if (c >= '0' && c <= '9') {
            table[i] = static_cast<uint8_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            table[i] = static_cast<uint8_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            table[i] = static_cast<uint8_t>(c - 'a' + 10);
        } else {
            table[i] = 255;
        }
    }
    return table;
}();

bool folder_exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int char2num(char c) {
    const auto index = static_cast<uint8_t>(static_cast<uint8_t>(c) - '0');
    return index < kDigitValues.size() ? kDigitValues[index] : 255;
}

extern "C" int str2hex(const char* text, uint8_t* out, int32_t capacity, int32_t* count) {
    if (text == nullptr || count == nullptr) {
        return -1;
    }
    const size_t length = std::strlen(text);
    if (length % 2 != 0) {
        return -1;
    }
    const size_t bytes = length / 2;
    if (capacity < 0 || bytes > static_cast<size_t>(capacity)) {
        *count = 0;
        return -1;
    }
    *count = static_cast<int32_t>(bytes);
    if (bytes == 0) {
        return 0;
    }
    if (out == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < bytes; ++i) {
        const char high = text[2 * i];
        const char low = text[2 * i + 1];
        if (!is_hex_digit(high) || !is_hex_digit(low)) {
            return -1;
        }
        out[i] = static_cast<uint8_t>(char2num(high) * 16 + char2num(low));
    }
    return 0;
}

int patch_gateway_db(const IdsyncPaths& paths, const char* text) {
    char data[kDataSize] = {};
    char path[kPathSize] = {};
    uint8_t id[kIdSize] = {};

    get_user_module_env(paths.settings_file.c_str(), kStorageKey, data, sizeof data);
    const long storage = std::strtol(data, nullptr, 10);
    const char* base = paths.internal_db_base.c_str();
    if (storage != 0) {
        const int argument = static_cast<int>(std::clamp<long>(storage, INT_MIN, INT_MAX));
        if (check_mount(argument) == -1 && !folder_exists(paths.sd_dir.c_str())) {
            return -1;
        }
        base = paths.sd_dir.c_str();
    }
    const int length = std::snprintf(path, sizeof path, "%sMnesia.%s/gateways.DCD", base,
                                     paths.ns_node_name.c_str());
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return -1;
    }
    int32_t count = 0;
    if (str2hex(text, id, static_cast<int32_t>(sizeof id), &count) == -1) {
        return -1;
    }

    UniqueFd file(::open(path, O_RDWR | O_CLOEXEC));
    if (file.get() < 0) {
        return -1;
    }
    std::string head;
    if (!read_all(file.get(), head, kDataSize)) {
        return -1;
    }
    const size_t got = head.size();
    if (got <= static_cast<size_t>(kIdOffset)) {
        return -1;
    }
    // All 8 identifier bytes, whatever count str2hex gave, but only those that
    // fall inside the file: it is never extended.
    const size_t inside = std::min(kIdSize, got - static_cast<size_t>(kIdOffset));
    const ssize_t written = ::pwrite(file.get(), id, inside, kIdOffset);
    if (written < 0 || static_cast<size_t>(written) != inside) {
        return -1;
    }
    if (::fsync(file.get()) != 0) {
        return -1;
    }
    return file.close() == 0 ? 0 : -1;
}
