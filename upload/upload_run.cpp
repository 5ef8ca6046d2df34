#include "upload_run.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "error_record.h"
#include "handles.h"
#include "line_reader.h"
#include "messages.h"
#include "node_line.h"
#include "progress_line.h"
#include "submit.h"
#include "tolvark.h"

namespace {

// What one run carries from line to line.
struct UploadRun {
    const UploadPaths& paths;
    SubmitSession& session;
    int registered = 0;                // devices the server accepted so far
    ProgressLine* progress = nullptr;  // the terminal's progress line, when shown
};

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

// Handles one device line (its physical text, any line ending is cut off):
// checks it, sends it and counts it. On failure writes the error record,
// prints one line on standard error and returns -1; 0 when registered.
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
    // The client could not be set up: no record.
    if (run.progress != nullptr) {
        run.progress->clear();
    }
    outputf("Failed to run command");
    errorf("line %d: the HTTP client could not be set up (%d %s registered before it)", line_number,
           run.registered, devices(run.registered));
    return -1;
}

// Refuses a line longer than kMaxLineLength as a whole: record form A with
// `head`, its first characters, and one line on standard error. Returns -1.
int refuse_long_line(UploadRun& run, std::string_view head, int line_number) {
    return fail_line(run, RecordForm::format_error, line_number, {}, cut_line(head),
                     "the line is longer than " + std::to_string(kMaxLineLength) + " characters");
}

}  // namespace

int run_upload(const UploadPaths& paths, const char* file) {
    FilePtr list(std::fopen(file, "r"));
    if (!list) {
        perrorf("Error opening file", errno);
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
            perrorf("Error reading file", reader.error());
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
