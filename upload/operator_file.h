// A file that the operator names on the command line for what a run hands
// back (the failing lines, a report). One rule for every such file:
//  - a regular file, or a name that does not exist yet, is replaced as a
//    whole (written beside it, renamed onto it when the run ends);
//  - "-", /dev/stdout, /dev/stderr and /dev/fd/N write to that descriptor;
//    a character or block device, a FIFO or a socket is opened and written
//    through, as the output comes, and never replaced or removed;
//  - in a folder that other users can write (/tmp), a symbolic link is not
//    followed to a special file, and another user's special file is not
//    written to: either could hand the device keys to whoever planted it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handles.h"
#include "replacement_file.h"

/// How OperatorFile::open found the path.
enum class OperatorFileStatus {
    replaced,         ///< a regular file or a new name: renamed into place by commit
    written_through,  ///< a descriptor, device, FIFO or socket, written by each append
    is_input,         ///< the same regular file or FIFO as the run's input; nothing opened
    refused_link,     ///< a symbolic link to a special file in a folder others can write
    refused_owner,    ///< another user's special file in a folder others can write
    failed,           ///< the special file or descriptor cannot be written (see error())
};

/// One operator-named output of a run. open() decides how the path is
/// written; append adds to it; commit ends it (puts a replacement in place,
/// or closes what was written through). A replacement that is never
/// committed is removed when the owner goes out of scope; what was written
/// through stays written.
class OperatorFile {
public:
    explicit OperatorFile(std::string path) : path_(std::move(path)) {}

    /// Looks at the path and, for a special file or a descriptor, opens it. A
    /// FIFO waits for its reader; `stop`, when given, is asked during that
    /// wait, and true ends it with failed and error() EINTR. `input` is what
    /// fstat said of the run's input, or null. Call once, before anything else.
    OperatorFileStatus open(const struct stat* input, bool (*stop)() = nullptr);

    /// Adds `data`. 0, or -1 with errno set; after a failure nothing more is
    /// written and commit fails with the same errno.
    int append(std::string_view data);

    /// Adds `length` bytes of the file `fd` from `offset`. 0, or -1 as for append.
    int append_from(int fd, std::int64_t offset, std::int64_t length);

    /// Puts a replacement in place, or closes what was written through. 0, or
    /// -1 with errno set (the first failure of append, or of this step).
    int commit();

    /// The path as the operator gave it.
    [[nodiscard]] const std::string& path() const { return path_; }

    /// What the refused or failed path turned out to be, for messages: "a
    /// FIFO", "a character device", ...; "" before open().
    [[nodiscard]] const char* kind() const { return kind_; }

    /// The errno of a failed open.
    [[nodiscard]] int error() const { return error_; }

private:
    OperatorFileStatus open_descriptor(int descriptor, const struct stat* input);
    OperatorFileStatus open_special(const struct stat* input, bool (*stop)());
    int fail(int error);

    std::string path_;
    std::optional<ReplacementFile> replacement_;
    UniqueFd through_;  // the descriptor written through
    const char* kind_ = "";
    int error_ = 0;
};
