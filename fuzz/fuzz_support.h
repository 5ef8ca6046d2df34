// Small helpers shared by the fuzz targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

/// Stops the run with a message: libFuzzer saves the input as a crash.
[[noreturn]] inline void fail(const char* what) {
    (void)std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

/// The value of the hex digit `c`, or -1: written out plainly, as the oracle
/// the targets compare the code under test with.
inline int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// Fails the run when `condition` does not hold.
inline void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

/// A file in memory (memfd) with a path that open() and fopen() accept, so
/// that code which takes a path can be fed without touching a file system and
/// without leaving anything behind. One per target, made once.
class MemFile {
public:
    explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    [[nodiscard]] const char* path() const { return path_.c_str(); }

    /// Replaces the content with `text`.
    void write(std::string_view text) const {
        check(::ftruncate(fd_, 0) == 0, "ftruncate of the memory file");
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n =
                ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
            check(n > 0, "write to the memory file");
            done += static_cast<std::size_t>(n);
        }
    }

    /// The whole content.
    [[nodiscard]] std::string read() const {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        check(n == 0, "read of the memory file");
        return text;
    }

private:
    int fd_;
    std::string path_;
};

/// What a UTF-8 lead byte asks of the bytes after it: how many follow, and
/// the range of the first of them (the others lie in 0x80..0xBF).
struct Utf8Lead {
    std::size_t extra = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

/// The sequence that `b0` starts (extra 0 for ASCII), or nothing when `b0`
/// cannot start one: a continuation byte, an overlong two-byte lead (0xC0,
/// 0xC1), or a lead above U+10FFFF.
inline std::optional<Utf8Lead> utf8_lead(unsigned char b0) {
    if (b0 < 0x80) {
        return Utf8Lead{};
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return Utf8Lead{.extra = 1};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // No overlong forms after 0xE0, no surrogates after 0xED.
        return Utf8Lead{.extra = 2,
                        .low = static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
                        .high = static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // No overlong forms after 0xF0, nothing above U+10FFFF after 0xF4.
        return Utf8Lead{.extra = 3,
                        .low = static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
                        .high = static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
    }
    return std::nullopt;
}

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF), as a JSON parser requires of a string.
inline bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = utf8_lead(static_cast<unsigned char>(text[i]));
        if (!lead || i + lead->extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= lead->extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            const unsigned char low = k == 1 ? lead->low : 0x80;
            const unsigned char high = k == 1 ? lead->high : 0xBF;
            if (b < low || b > high) {
                return false;
            }
        }
        i += lead->extra + 1;
    }
    return true;
}

}  // namespace fuzz
