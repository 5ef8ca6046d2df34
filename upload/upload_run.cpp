#include "upload_run.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "error_record.h"
#include "handles.h"
#include "messages.h"
#include "node_line.h"
#include "tolvark.h"

// The self-updating line that shows a long run's progress on a terminal:
// shown only after the run has lasted a second, redrawn at most ten times a
// second, and wiped before any message and at the end.
class ProgressLine {
public:
    explicit ProgressLine(long total_lines) : total_(total_lines), start_ms_(now_ms()) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(int lines_handled, int registered) {
        const long long now = now_ms();
        if (now - start_ms_ < 1000 || (shown_ > 0 && now - last_ms_ < 100)) {
            return;
        }
        last_ms_ = now;
        char text[160];
        int n = total_ >= 0 ? std::snprintf(text, sizeof text,
                                            "%s: %d of %ld lines handled, %d devices registered",
                                            program_name(), lines_handled, total_, registered)
                            : std::snprintf(text, sizeof text,
                                            "%s: %d lines handled, %d devices registered",
                                            program_name(), lines_handled, registered);
        if (n < 0) {
            return;
        }
        std::size_t length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
        std::string out = "\r" + std::string(text, length);
        if (length < shown_) {
            out.append(shown_ - length, ' ');
        }
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
        shown_ = std::max(shown_, length);
    }

    void clear() {
        if (shown_ > 0) {
            std::string out = "\r" + std::string(shown_, ' ') + "\r";
            std::fputs(out.c_str(), stderr);
            std::fflush(stderr);
            shown_ = 0;
        }
    }

private:
    static long long now_ms() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    long total_;  // -1 when the file could not be counted in advance
    long long start_ms_;
    long long last_ms_ = 0;
    std::size_t shown_ = 0;  // length of what is on the terminal now
};

namespace {

// One physical line as read: its first bytes (enough to tell whether it is too
// long, a carriage return before the newline included), its length and
// whether it holds nothing but blanks, tabs and carriage returns.
struct PhysicalLine {
    std::array<char, kMaxLineLength + 1> text{};
    std::size_t stored = 0;
    std::size_t length = 0;  // without the newline and a carriage return before it
    bool blank_only = true;

    std::string_view view() const { return {text.data(), stored}; }
};

enum class ReadResult { line, end_of_file, error };

// Reads whole physical lines of any length in bounded memory; a byte-order mark
// at the start of the file is skipped.
class LineReader {
public:
    explicit LineReader(FILE* file) : file_(file) {}

    ReadResult read(PhysicalLine& line) {
        if (!started_) {
            started_ = true;
            skip_byte_order_mark();
        }
        line.stored = 0;
        line.length = 0;
        line.blank_only = true;
        bool any = false;
        bool last_was_cr = false;
        int c;
        while ((c = next()) != EOF) {
            any = true;
            if (c == '\n') {
                break;
            }
            if (line.stored < line.text.size()) {
                line.text[line.stored++] = static_cast<char>(c);
            }
            ++line.length;
            last_was_cr = c == '\r';
            line.blank_only = line.blank_only && (c == ' ' || c == '\t' || c == '\r');
        }
        if (error_ != 0) {
            return ReadResult::error;
        }
        if (!any) {
            return ReadResult::end_of_file;
        }
        if (last_was_cr) {
            --line.length;
        }
        return ReadResult::line;
    }

    /// The system's reason for the read error.
    int error() const { return error_; }

private:
    int next() {
        if (pending_pos_ < pending_len_) {
            return pending_[pending_pos_++];
        }
        return read_byte();
    }

    int read_byte() {
        const int c = getc_unlocked(file_);
        if (c == EOF && std::ferror(file_) != 0 && error_ == 0) {
            error_ = errno != 0 ? errno : EIO;
        }
        return c;
    }

    void skip_byte_order_mark() {
        static constexpr std::array<int, 3> kMark = {0xEF, 0xBB, 0xBF};
        while (pending_len_ < kMark.size()) {
            const int c = read_byte();
            if (c == EOF) {
                break;
            }
            pending_[pending_len_++] = c;
            if (c != kMark[pending_len_ - 1]) {
                return;
            }
        }
        if (pending_len_ == kMark.size()) {
            pending_len_ = 0;
        }
    }

    FILE* file_;
    std::array<int, 3> pending_{};
    std::size_t pending_len_ = 0;
    std::size_t pending_pos_ = 0;
    bool started_ = false;
    int error_ = 0;
};

// Number of physical lines of a regular file, for the progress line; the file
// is rewound afterwards. -1 when it cannot be counted without consuming it.
long count_lines(FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    long lines = 0;
    char last = '\n';
    std::array<char, 65536> chunk;
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            lines += chunk[i] == '\n' ? 1 : 0;
        }
        last = chunk[n - 1];
    }
    const bool failed = std::ferror(file) != 0;
    std::clearerr(file);
    if (std::fseek(file, 0, SEEK_SET) != 0 || failed) {
        return -1;
    }
    return last == '\n' ? lines : lines + 1;
}

const char* devices(int count) {
    return count == 1 ? "device" : "devices";
}

// The record and the message of a failing line; always -1.
int fail_line(UploadRun& run, RecordForm form, int line_number, std::string_view key_field,
              std::string_view line_text, const std::string& what) {
    const int record_rc =
        write_error_record(run.paths.error_record, form, line_number, key_field, line_text);
    const int record_errno = errno;
    if (run.progress != nullptr) {
        run.progress->clear();
    }
    errorf("line %d: %s (%d %s registered before it)", line_number, what.c_str(), run.registered,
           devices(run.registered));
    if (record_rc != 0) {
        errorf("cannot write the error record %s: %s", run.paths.error_record.c_str(),
               std::strerror(record_errno));
    }
    return -1;
}

}  // namespace

int process_line(UploadRun& run, std::string_view line, int line_number) {
    const std::string_view text = cut_line(line);
    const ParsedLine parsed = parse_node_line(text);
    if (const auto* failure = std::get_if<LineFailure>(&parsed)) {
        return fail_line(run, failure->form, line_number, failure->key_field, text,
                         failure->message);
    }
    const auto& request = std::get<DeviceRequest>(parsed);
    const SubmitResult result =
        submit_to_network_server(run.session, request.body, request.api_path);
    switch (result.outcome) {
        case SubmitOutcome::accepted:
            ++run.registered;
            return 0;
        case SubmitOutcome::refused:
            return fail_line(run, RecordForm::device_error, line_number, request.key_field, text,
                             "the network server refused the device with status " +
                                 std::to_string(result.status));
        case SubmitOutcome::unreachable:
            return fail_line(run, RecordForm::server_unreachable, line_number, request.key_field,
                             text, "network server unreachable: " + result.error);
        case SubmitOutcome::not_started:
            break;
    }
    // The client could not be set up: it has said so on standard output; no record.
    if (run.progress != nullptr) {
        run.progress->clear();
    }
    errorf("line %d: the HTTP client could not be set up (%d %s registered before it)", line_number,
           run.registered, devices(run.registered));
    return -1;
}

int refuse_long_line(UploadRun& run, std::string_view head, int line_number) {
    return fail_line(run, RecordForm::format_error, line_number, {}, cut_line(head),
                     "the line is longer than " + std::to_string(kMaxLineLength) + " characters");
}

int run_upload(const UploadPaths& paths, const char* file) {
    if (file == nullptr) {
        return -1;
    }
    FilePtr list(std::fopen(file, "r"));
    if (!list) {
        std::perror("Error opening file");
        return -1;
    }
    std::array<char, 32> user{};
    std::array<char, 32> password{};
    get_user_module_env(paths.settings_file.c_str(), "LORA_LRNTS_USERNAME", user.data(),
                        user.size());
    get_user_module_env(paths.settings_file.c_str(), "LORA_LRNTS_PASSWORD", password.data(),
                        password.size());

    SubmitSession session(paths.api_host, paths.api_port, user.data(), password.data());
    UploadRun run{paths, session};
    std::unique_ptr<ProgressLine> progress;
    if (isatty(STDERR_FILENO) == 1) {
        progress = std::make_unique<ProgressLine>(count_lines(list.get()));
        run.progress = progress.get();
    }

    LineReader reader(list.get());
    PhysicalLine line;
    int line_number = 0;
    while (true) {
        const ReadResult read = reader.read(line);
        if (read == ReadResult::end_of_file) {
            return 0;
        }
        if (read == ReadResult::error) {
            if (progress) {
                progress->clear();
            }
            errno = reader.error();
            std::perror("Error reading file");
            return -1;
        }
        ++line_number;
        if (!line.blank_only) {
            const int rc =
                line.length > kMaxLineLength
                    ? refuse_long_line(run, line.view().substr(0, kMaxLineLength), line_number)
                    : process_line(run, line.view(), line_number);
            if (rc != 0) {
                return -1;
            }
        }
        if (progress) {
            progress->update(line_number, run.registered);
        }
    }
}
