#include "error_record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "fd_io.h"
#include "handles.h"

namespace {

// Removes the temporary file unless it was renamed into place; keeps errno.
class TempFileGuard {
public:
    explicit TempFileGuard(const char* path) : path_(path) {}
    ~TempFileGuard() {
        if (path_ != nullptr) {
            const int saved = errno;
            ::unlink(path_);
            errno = saved;
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { path_ = nullptr; }

private:
    const char* path_;
};

std::string message_line(RecordForm form, int line_number, std::string_view key_field) {
    const std::string line = "Error : Line " + std::to_string(line_number) + " - ";
    const std::string device = "Devaddr " + std::string(key_field);
    switch (form) {
        case RecordForm::format_error:
            return line + "format error";
        case RecordForm::device_error:
            return line + device + " format error or network server node list is full";
        case RecordForm::server_unreachable:
            return line + device + " not registered, network server unreachable";
    }
    return line + "format error";
}

}  // namespace

std::string error_record_text(RecordForm form, int line_number, std::string_view key_field,
                              std::string_view line_text) {
    std::string text = message_line(form, line_number, key_field);
    text += '\n';
    text += line_text;
    text += "\n\n";
    return text;
}

int write_error_record(const std::string& path, RecordForm form, int line_number,
                       std::string_view key_field, std::string_view line_text) {
    // The temporary file sits beside the record so that rename() replaces it
    // in one step on the same file system.
    const std::string text = error_record_text(form, line_number, key_field, line_text);
    std::vector<char> temp_path(path.begin(), path.end());
    for (char c : std::string_view(".XXXXXX")) {
        temp_path.push_back(c);
    }
    temp_path.push_back('\0');
    // mkostemp creates the file with O_EXCL and mode 0600: the record holds device keys.
    UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return -1;
    }
    TempFileGuard guard(temp_path.data());
    if (!write_all(fd.get(), text) || fd.close() != 0) {
        return -1;
    }
    if (::rename(temp_path.data(), path.c_str()) != 0) {
        return -1;
    }
    guard.release();
    return 0;
}
