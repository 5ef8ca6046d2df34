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
    bool files_in_place = false;         // put_files_in_place has run
    bool told_dropped = false;           // the warning about a dropped connection was given
    bool interrupted_in_flight = false;  // the stop signal came while a device was being sent
    std::int64_t interrupted_at = 0;     // the line whose request a stop signal aborted
    PhysicalLine last_accepted{};        // the last line whose device was counted
    std::string last_key{};              // its key field
    int record_error = 0;                // errno of a record that could not be written
    int failed_lines_error = 0;          // errno of a --failed file that could not be written
};

// What became of one line.
enum class LineOutcome {
    done,         // registered, or good (--check)
    failed,       // failed; the run may go on past it
    stop,         // failed, and no later line can fare better: the run stops
    interrupted,  // a stop signal aborted the line's request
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
    std::string what{};                     // names the field and the fault, or the server's answer
    std::string hint{};                     // what to look at, after the count of devices
    bool with_record = true;                // false: no block in the record
    bool stops_run = false;                 // no later line can fare better
    const PhysicalLine* untried = nullptr;  // a later line not sent, kept in the --failed file too
    bool more_follow = false;               // another line's failure comes right after it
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
    if (failure.untried != nullptr) {
        keep_failed_line(run, *failure.untried);
    }
    ++run.failed;
    const bool last = !failure.more_follow &&
                      (failure.stops_run || (!run.options.keep_going && !run.options.check));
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

// The end of the message of a line whose device the network server may have
// stored: the commands that resume the run with it, or after it.
std::string resume_hint(const UploadRun& run, std::int64_t line_number, bool may_be_stored) {
    if (!may_be_stored) {
        return "";
    }
    return "; to resume: nodelist-upload --from-line " + std::to_string(line_number) + " " +
           run.options.file + " (or --from-line " + std::to_string(line_number + 1) +
           " once the network server is seen to hold it)";
}

// Why the network server refused a device, with the first line of its answer.
Failure refusal(const UploadRun& run, std::string_view key_field, const SubmitResult& result) {
    const std::string status = std::to_string(result.status);
    Failure failure{.form = RecordForm::device_error, .key_field = key_field};
    if (result.kept_stale) {
        failure.what = "the network server refused the device with status " + status +
                       ": it kept calling the nonce stale";
        return failure;
    }
    failure.what = result.before_device
                       ? "the network server refused the first request, before the device was "
                         "sent, with status " +
                             status
                       : "the network server refused the device with status " + status;
    if (!result.reason.empty()) {
        failure.what += ": " + result.reason;
    }
    if (result.status == 401) {
        failure.hint = std::string("; check ") + kUserKey + " and " + kPasswordKey + " in " +
                       run.paths.settings_file;
    }
    return failure;
}

constexpr char kNotItsOwn[] =
    "the answer to this device may not have been its own (the network server sent bytes "
    "outside its answers); the network server may have stored it";

// The device of the last line counted was answered by bytes that may not
// have been its own answer: it is counted no more, and fails as form C.
void fail_previous_in_doubt(UploadRun& run, const PhysicalLine* untried, bool stops_run = true) {
    --run.registered;
    fail_line(run, run.last_accepted,
              {.form = RecordForm::server_unreachable,
               .key_field = run.last_key,
               .what = kNotItsOwn,
               .hint = resume_hint(run, run.last_accepted.number, true),
               .stops_run = stops_run,
               .untried = untried,
               .more_follow = !stops_run});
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
    if (result.dropped_connection && !run.told_dropped) {
        run.told_dropped = true;
        clear_progress(run);
        warnf(
            "line %lld: the network server sent bytes outside an answer on the kept-alive "
            "connection: it was dropped%s",
            as_ll(line.number),
            result.outcome == SubmitOutcome::previous_in_doubt ||
                    result.outcome == SubmitOutcome::in_doubt
                ? ""
                : " and a new one made");
    }
    switch (result.outcome) {
        case SubmitOutcome::accepted:
            ++run.registered;
            run.last_accepted = line;
            run.last_key = request.key_field;
            return LineOutcome::done;
        case SubmitOutcome::refused:
            // When the run stops here, a late answer may still show that an
            // answer counted before was not its device's own.
            if (!run.options.keep_going && last_answer_in_doubt(*run.session)) {
                fail_previous_in_doubt(run, nullptr, false);
            }
            fail_line(run, line, refusal(run, request.key_field, result));
            return LineOutcome::failed;
        case SubmitOutcome::unreachable:
            // Every later line would fail the same way.
            fail_line(run, line,
                      {.form = RecordForm::server_unreachable,
                       .key_field = request.key_field,
                       .what = "network server unreachable: " + result.error,
                       .hint = resume_hint(run, line.number, result.may_be_stored),
                       .stops_run = true});
            return LineOutcome::stop;
        case SubmitOutcome::previous_in_doubt:
            // The line itself was not sent.
            fail_previous_in_doubt(run, &line);
            return LineOutcome::stop;
        case SubmitOutcome::in_doubt:
            if (result.previous_in_doubt) {
                fail_previous_in_doubt(run, nullptr, false);
            }
            fail_line(run, line,
                      {.form = RecordForm::server_unreachable,
                       .key_field = request.key_field,
                       .what = kNotItsOwn,
                       .hint = resume_hint(run, line.number, true),
                       .stops_run = true});
            return LineOutcome::stop;
        case SubmitOutcome::interrupted:
            run.interrupted_in_flight = result.may_be_stored;
            run.interrupted_at = line.number;
            return LineOutcome::interrupted;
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
        // A stop signal is looked at between lines too (the submission aborts a
        // request in flight).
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
            if (outcome == LineOutcome::interrupted) {
                return LoopEnd::interrupted;
            }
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

// Opens the node list into `opened`: all_through, or (with its message) how
// the run ends. A FIFO without a writer blocks the open until a stop signal
// interrupts it.
RunOutcome open_node_list(const std::string& file, UniqueFd& opened) {
    if (stop_signal() == 0) {
        opened.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (opened.get() >= 0) {
        return RunOutcome::all_through;
    }
    if (stop_signal() != 0) {
        errorf("interrupted while opening %s (0 devices registered)", file.c_str());
        return RunOutcome::interrupted;
    }
    perrorf("Error opening file", errno);
    return RunOutcome::failed;
}

// Where a stop signal ended the run, after `lines_read` lines.
void report_interrupted(const UploadRun& run, std::int64_t lines_read) {
    if (run.interrupted_in_flight) {
        errorf(
            "interrupted at line %lld while its device was being sent; the network server may "
            "have stored it (%lld %s registered)",
            as_ll(run.interrupted_at), as_ll(run.registered),
            plural(run.registered, "device", "devices"));
        return;
    }
    // A line whose request was aborted before its device went out is the
    // line to resume with, as is the next one between lines.
    errorf("interrupted at line %lld (%lld %s registered)",
           as_ll(run.interrupted_at != 0 ? run.interrupted_at : lines_read + 1),
           as_ll(run.registered), plural(run.registered, "device", "devices"));
}

}  // namespace

RunOutcome run_upload(const UploadPaths& paths, const UploadOptions& options) {
    UniqueFd opened;
    if (options.file != "-") {
        if (const RunOutcome failed = open_node_list(options.file, opened);
            failed != RunOutcome::all_through) {
            return failed;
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
        session->stop = stop_requested;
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
    LoopEnd end = handle_lines(run, reader);
    if (end == LoopEnd::end_of_file && run.session != nullptr &&
        last_answer_in_doubt(*run.session)) {
        fail_previous_in_doubt(run, nullptr);
        end = LoopEnd::stopped;
    }
    clear_progress(run);
    if (end == LoopEnd::interrupted) {
        // Nothing is put in place: the record and the list would hold only a part.
        report_interrupted(run, reader.lines_read());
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
