#include "replacement_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "fd_io.h"

ReplacementFile::~ReplacementFile() {
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.data());
    }
}

int ReplacementFile::fail(int error) {
    if (error_ == 0) {
        error_ = error;
    }
    fd_.reset();
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.data());
        temp_path_.clear();
    }
    errno = error_;
    return -1;
}

int ReplacementFile::open() {
    if (error_ != 0) {
        errno = error_;
        return -1;
    }
    if (fd_.get() >= 0) {
        return 0;
    }
    // Beside the path, so that rename() replaces it in one step on the same
    // file system. mkostemp creates it with O_EXCL and mode 0600: what these
    // files hold (device keys) is for the one who ran the program.
    temp_path_.assign(path_.begin(), path_.end());
    for (char c : std::string_view(".XXXXXX")) {
        temp_path_.push_back(c);
    }
    temp_path_.push_back('\0');
    fd_.reset(::mkostemp(temp_path_.data(), O_CLOEXEC));
    if (fd_.get() < 0) {
        const int error = errno;
        temp_path_.clear();
        return fail(error);
    }
    return 0;
}

int ReplacementFile::append(std::string_view data) {
    if (open() != 0) {
        return -1;
    }
    return write_all(fd_.get(), data) ? 0 : fail(errno);
}

int ReplacementFile::append_from(int fd, std::int64_t offset, std::int64_t length) {
    if (open() != 0) {
        return -1;
    }
    return copy_at(fd, offset, length, fd_.get()) ? 0 : fail(errno);
}

int ReplacementFile::commit() {
    if (open() != 0) {
        return -1;
    }
    if (fd_.close() != 0) {
        return fail(errno);
    }
    if (::rename(temp_path_.data(), path_.c_str()) != 0) {
        return fail(errno);
    }
    temp_path_.clear();
    return 0;
}
