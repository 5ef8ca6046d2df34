#include "upload_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credentials.h"
#include "error_record.h"
#include "fd_io.h"
#include "handles.h"
#include "line_reader.h"
#include "messages.h"
#include "node_line.h"
#include "progress_line.h"
#include "replacement_file.h"
#include "stop_signals.h"
#include "submit.h"

namespace {

// What one run carries from line to line.
struct UploadRun {
    const UploadPaths& paths;
    const UploadOptions& options;
    SubmitSession* session = nullptr;  // none for --check
    int input_fd = -1;
    bool input_seekable = false;
    std::int64_t registered = 0;
    std::int64_t failed = 0;
    ProgressLine* progress = nullptr;  // the terminal's progress line, when shown
    ReplacementFile record;
    std::optional<ReplacementFile> failed_lines{};
    bool files_in_place = false;  // put_files_in_place has run
    int record_error = 0;         // errno of a record that could not be written
    int failed_lines_error = 0;   // errno of a --failed file that could not be written
};

// What became of one line.
enum class LineOutcome {
    done,    // registered, or good (--check)
    failed,  // failed; the run may go on past it
    stop,    // failed, and no later line can fare better: the run stops
};

const char* plural(std::int64_t count, const char* one, const char* more) {
    return count == 1 ? one : more;
}

long long as_ll(std::int64_t n) {
    return static_cast<long long>(n);
}

void clear_progress(UploadRun& run) {
    if (run.progress != nullptr) {
        run.progress->clear();
    }
}

// The failing line, unchanged, into the --failed file. False when only its
// first bytes could be kept (a long line of an input that cannot seek).
bool keep_failed_line(UploadRun& run, const PhysicalLine& line) {
    if (!run.failed_lines) {
        return true;
    }
    ReplacementFile& out = *run.failed_lines;
    if (line.whole() || !run.input_seekable) {
        out.append(line.view());
        out.append(line.ending);
        return line.whole();
    }
    out.append_from(run.input_fd, line.offset,
                    static_cast<std::int64_t>(line.length + line.ending.size()));
    return true;
}

// Puts the record (when a line failed) and the --failed file in place, once.
void put_files_in_place(UploadRun& run) {
    if (run.files_in_place) {
        return;
    }
    run.files_in_place = true;
    if (run.failed > 0 && !run.options.check && run.record.commit() != 0) {
        run.record_error = errno;
    }
    if (run.failed_lines && run.failed_lines->commit() != 0) {
        run.failed_lines_error = errno;
    }
}

// Says what put_files_in_place could not write.
void report_file_errors(UploadRun& run) {
    if (run.record_error != 0) {
        errorf("cannot write the error record %s: %s", run.record.path().c_str(),
               std::strerror(run.record_error));
    }
    if (run.failed_lines_error != 0) {
        errorf("cannot write %s: %s", run.failed_lines->path().c_str(),
               std::strerror(run.failed_lines_error));
    }
    run.record_error = run.failed_lines_error = 0;
}

// Why a line failed.
struct Failure {
    RecordForm form = RecordForm::format_error;
    std::string_view key_field{};
    std::string what{};       // names the field and the fault, or the server's answer
    std::string hint{};       // what to look at, after the count of devices
    bool with_record = true;  // false: no block in the record
    bool stops_run = false;   // no later line can fare better
};

// A failing line: its block in the record, its text in the --failed file,
// and its message on standard error. When the run stops here, the files are
// put in place before the message shows.
void fail_line(UploadRun& run, const PhysicalLine& line, const Failure& failure) {
    const std::string_view text = cut_line(line.view().substr(0, kMaxLineLength));
    if (!run.options.check && failure.with_record) {
        run.record.append(error_record_text(failure.form, line.number, failure.key_field, text));
    }
    const bool kept_whole = keep_failed_line(run, line);
    ++run.failed;
    const bool last = failure.stops_run || (!run.options.keep_going && !run.options.check);
    if (last) {
        put_files_in_place(run);
    }
    clear_progress(run);
    if (run.options.check) {
        errorf("line %lld: %s", as_ll(line.number), failure.what.c_str());
    } else {
        errorf("line %lld: %s (%lld %s registered before it)%s", as_ll(line.number),
               failure.what.c_str(), as_ll(run.registered),
               plural(run.registered, "device", "devices"), failure.hint.c_str());
    }
    if (!kept_whole) {
        warnf("line %lld: %s holds only its first %zu characters (the input cannot be read again)",
              as_ll(line.number), run.failed_lines->path().c_str(), line.stored);
    }
    if (last) {
        report_file_errors(run);
    }
}

void warn_line(UploadRun& run, const PhysicalLine& line, const std::string& warning) {
    if (!warning.empty()) {
        clear_progress(run);
        warnf("line %lld: %s", as_ll(line.number), warning.c_str());
    }
}

// Checks one line and, unless --check, sends its device.
LineOutcome process_line(UploadRun& run, const PhysicalLine& line) {
    if (line.length > kMaxLineLength) {
        fail_line(
            run, line,
            {.what = "the line is longer than " + std::to_string(kMaxLineLength) + " characters"});
        return LineOutcome::failed;
    }
    if (run.session == nullptr) {
        // --check: the same checks, without building the request.
        std::string warning;
        if (auto failure = check_node_line(line.view(), warning)) {
            fail_line(
                run, line,
                {.form = failure->form, .key_field = failure->key_field, .what = failure->message});
            return LineOutcome::failed;
        }
        warn_line(run, line, warning);
        return LineOutcome::done;
    }
    const ParsedLine parsed = parse_node_line(line.view());
    if (const auto* failure = std::get_if<LineFailure>(&parsed)) {
        fail_line(
            run, line,
            {.form = failure->form, .key_field = failure->key_field, .what = failure->message});
        return LineOutcome::failed;
    }
    const auto& request = std::get<DeviceRequest>(parsed);
    warn_line(run, line, request.warning);
    const SubmitResult result =
        submit_to_network_server(*run.session, request.body, request.api_path);
    switch (result.outcome) {
        case SubmitOutcome::accepted:
            ++run.registered;
            return LineOutcome::done;
        case SubmitOutcome::refused: {
            Failure failure{.form = RecordForm::device_error,
                            .key_field = request.key_field,
                            .what = "the network server refused the device with status " +
                                    std::to_string(result.status)};
            if (result.status == 401) {
                failure.hint = std::string("; check ") + kUserKey + " and " + kPasswordKey +
                               " in " + run.paths.settings_file;
            }
            fail_line(run, line, failure);
            return LineOutcome::failed;
        }
        case SubmitOutcome::unreachable:
            // Every later line would fail the same way.
            fail_line(run, line,
                      {.form = RecordForm::server_unreachable,
                       .key_field = request.key_field,
                       .what = "network server unreachable: " + result.error,
                       .stops_run = true});
            return LineOutcome::stop;
        case SubmitOutcome::not_started:
            break;
    }
    // The HTTP client could not be set up: no record.
    clear_progress(run);
    outputf("Failed to run command");
    fail_line(
        run, line,
        {.what = "the HTTP client could not be set up", .with_record = false, .stops_run = true});
    return LineOutcome::stop;
}

// One warning line when the settings file cannot be read or a key has no
// value, and one for each value that had to be cut.
void warn_about_credentials(const Credentials& credentials, const std::string& settings) {
    switch (credentials.file) {
        case SettingsFile::not_regular:
            warnf(
                "the settings file %s is not a regular file: the API user name and password "
                "are empty",
                settings.c_str());
            return;
        case SettingsFile::unreadable:
            warnf(
                "cannot read the settings file %s (%s): the API user name and password are "
                "empty",
                settings.c_str(), std::strerror(credentials.error));
            return;
        case SettingsFile::read:
            break;
    }
    const auto warn_cut = [&settings](const char* key) {
        warnf("%s in %s is longer than %zu characters: only its first %zu are used", key,
              settings.c_str(), kCredentialLength, kCredentialLength);
    };
    if (credentials.user_cut) {
        warn_cut(kUserKey);
    }
    if (credentials.password_cut) {
        warn_cut(kPasswordKey);
    }
    if (credentials.user_missing || credentials.password_missing) {
        const std::string missing = credentials.user_missing && credentials.password_missing
                                        ? std::string(kUserKey) + " and " + kPasswordKey
                                    : credentials.user_missing ? kUserKey
                                                               : kPasswordKey;
        warnf("no value for %s in %s: sent empty", missing.c_str(), settings.c_str());
    }
}

// How the loop over the lines ended.
enum class LoopEnd { end_of_file, stopped, interrupted, read_error };

// Hands every line from options.from_line on to process_line until the end
// of the file, a line that stops the run, or a stop signal.
LoopEnd handle_lines(UploadRun& run, LineReader& reader) {
    const UploadOptions& options = run.options;
    PhysicalLine line;
    while (true) {
        // A stop signal is looked at between lines: a line once begun is finished.
        if (stop_signal() != 0) {
            return LoopEnd::interrupted;
        }
        switch (reader.read(line)) {
            case ReadResult::line:
                break;
            case ReadResult::end_of_file:
                return LoopEnd::end_of_file;
            case ReadResult::interrupted:
                return LoopEnd::interrupted;
            case ReadResult::error:
                return LoopEnd::read_error;
        }
        if (line.number >= options.from_line) {
            const LineOutcome outcome = process_line(run, line);
            if (outcome == LineOutcome::stop ||
                (outcome == LineOutcome::failed && !options.keep_going && !options.check)) {
                return LoopEnd::stopped;
            }
        }
        if (run.progress != nullptr) {
            run.progress->update(line.number, run.registered);
        }
    }
}

// The closing lines of a run that was not interrupted: a --from-line past
// the end, and the counts of --check and --keep-going.
void report_end(const UploadRun& run, std::int64_t lines, bool stopped) {
    const UploadOptions& options = run.options;
    if (!stopped && options.from_line > 1 && options.from_line > lines) {
        warnf("--from-line %lld is past the end of %s (%lld %s): nothing was %s",
              as_ll(options.from_line),
              options.file == "-" ? "standard input" : options.file.c_str(), as_ll(lines),
              plural(lines, "line", "lines"), options.check ? "checked" : "sent");
    }
    if (options.check) {
        const std::int64_t checked = lines >= options.from_line ? lines - options.from_line + 1 : 0;
        errorf("%lld %s checked, %lld bad", as_ll(checked), plural(checked, "line", "lines"),
               as_ll(run.failed));
    } else if (options.keep_going) {
        errorf("%lld %s registered, %lld %s failed", as_ll(run.registered),
               plural(run.registered, "device", "devices"), as_ll(run.failed),
               plural(run.failed, "line", "lines"));
    }
}

// True (with a message) when `failed_file` is the node list itself, which
// putting the list of failed lines in place would replace.
bool failed_file_is_the_input(const std::string& failed_file, const struct stat& input) {
    struct stat failed {};
    if (failed_file.empty() || ::stat(failed_file.c_str(), &failed) != 0 ||
        failed.st_dev != input.st_dev || failed.st_ino != input.st_ino) {
        return false;
    }
    errorf("--failed %s is the node list itself: it would be replaced", failed_file.c_str());
    return true;
}

}  // namespace

RunOutcome run_upload(const UploadPaths& paths, const UploadOptions& options) {
    UniqueFd opened;
    if (options.file != "-") {
        opened.reset(::open(options.file.c_str(), O_RDONLY | O_CLOEXEC));
        if (opened.get() < 0) {
            perrorf("Error opening file", errno);
            return RunOutcome::failed;
        }
    }
    const int input = opened.get() >= 0 ? opened.get() : STDIN_FILENO;
    struct stat input_stat {};
    const bool regular = ::fstat(input, &input_stat) == 0 && S_ISREG(input_stat.st_mode);
    if (regular && failed_file_is_the_input(options.failed_file, input_stat)) {
        return RunOutcome::failed;
    }

    std::optional<SubmitSession> session;
    if (!options.check) {
        Credentials credentials = read_credentials(paths.settings_file);
        warn_about_credentials(credentials, paths.settings_file);
        session.emplace(paths.api_host, paths.api_port, std::move(credentials.user),
                        std::move(credentials.password));
        if (options.timeout_s > 0) {
            session->receive_timeout_s = options.timeout_s;
        }
    }
    UploadRun run{.paths = paths,
                  .options = options,
                  .session = session ? &*session : nullptr,
                  .input_fd = input,
                  .input_seekable = regular,
                  .record = ReplacementFile(paths.error_record)};
    if (!options.failed_file.empty()) {
        run.failed_lines.emplace(options.failed_file);
    }
    std::unique_ptr<ProgressLine> progress;
    if (!options.check && isatty(STDERR_FILENO) == 1) {
        progress = std::make_unique<ProgressLine>(count_lines(input));
        run.progress = progress.get();
    }

    LineReader reader(input, stop_requested);
    const LoopEnd end = handle_lines(run, reader);
    clear_progress(run);
    if (end == LoopEnd::interrupted) {
        // Nothing is put in place: the record and the list would hold only a part.
        errorf("interrupted at line %lld (%lld %s registered)", as_ll(reader.lines_read() + 1),
               as_ll(run.registered), plural(run.registered, "device", "devices"));
        return RunOutcome::interrupted;
    }
    if (end == LoopEnd::read_error) {
        perrorf("Error reading file", reader.error());
    }
    put_files_in_place(run);
    report_file_errors(run);
    if (end == LoopEnd::read_error) {
        return RunOutcome::failed;
    }
    report_end(run, reader.lines_read(), end == LoopEnd::stopped);
    return run.failed == 0 ? RunOutcome::all_through : RunOutcome::failed;
}
