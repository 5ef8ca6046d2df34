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
#include "operator_file.h"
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
    std::optional<OperatorFile> failed_lines{};
    bool files_in_place = false;         // put_files_in_place has run
    int record_error = 0;                // errno of a record that could not be written
    int failed_lines_error = 0;          // errno of a --failed file that could not be written
    bool told_dropped = false;           // the warning about a dropped connection was given
    bool interrupted_in_flight = false;  // the stop signal came while a device was being sent
    std::int64_t interrupted_at = 0;     // the line whose request a stop signal aborted
    PhysicalLine last_accepted{};        // the last line whose device was counted
    std::string last_key{};              // its key field
    bool untried_follow = false;         // a line stopped a --keep-going run: the rest is not sent
    std::int64_t untried = 0;            // lines never tried, after such a line
    std::int64_t first_untried = 0;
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
    OperatorFile& out = *run.failed_lines;
    if (line.whole() || !run.input_seekable) {
        out.append(line.view());
        out.append(line.ending);
        return line.whole();
    }
    out.append_from(run.input_fd, line.offset,
                    static_cast<std::int64_t>(line.length + line.ending.size()));
    return true;
}

void warn_kept_part(const UploadRun& run, const PhysicalLine& line) {
    warnf("line %lld: %s holds only its first %zu characters (the input cannot be read again)",
          as_ll(line.number), run.failed_lines->path().c_str(), line.stored);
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
    std::string what{};        // names the field and the fault, or the server's answer
    std::string hint{};        // what to look at, after the count of devices
    bool with_record = true;   // false: no block in the record
    bool stops_run = false;    // no later line can fare better
    bool more_follow = false;  // another line's failure comes right after it
};

// A failing line: its block in the record, its text in the --failed file,
// and its message on standard error. When the run stops here, the files are
// put in place before the message shows.
void fail_line(UploadRun& run, const PhysicalLine& line, const Failure& failure) {
    const std::string_view text = cut_line(line.view().substr(0, kMaxLineLength));
    if (!run.options.check && failure.with_record) {
        run.record.append(error_record_text(failure.form, line.number, failure.key_field, text));
    }
    // The --failed file may be the terminal that shows the progress line.
    clear_progress(run);
    const bool kept_whole = keep_failed_line(run, line);
    ++run.failed;
    const bool last = !failure.more_follow &&
                      (failure.stops_run || (!run.options.keep_going && !run.options.check));
    // When a line stops a run that keeps going, the lines never tried join
    // the --failed file first (see keep_untried_lines).
    run.untried_follow = failure.stops_run && run.options.keep_going;
    if (last && !run.untried_follow) {
        put_files_in_place(run);
    }
    if (run.options.check) {
        errorf("line %lld: %s", as_ll(line.number), failure.what.c_str());
    } else {
        errorf("line %lld: %s (%lld %s registered before it)%s", as_ll(line.number),
               failure.what.c_str(), as_ll(run.registered),
               plural(run.registered, "device", "devices"), failure.hint.c_str());
    }
    if (!kept_whole) {
        warn_kept_part(run, line);
    }
    if (last && !run.untried_follow) {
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
        // The credentials were refused: no later line can fare better.
        failure.hint = std::string("; check ") + kUserKey + " and " + kPasswordKey + " in " +
                       run.paths.settings_file;
        failure.stops_run = true;
    }
    return failure;
}

constexpr char kNotItsOwn[] =
    "the answer to this device may not have been its own (the network server sent bytes "
    "outside its answers); the network server may have stored it";

// The device of the last line counted was answered by bytes that may not
// have been its own answer: it is counted no more, and fails as form C.
// `untried`, when given, is the line that was to be sent next: with
// --keep-going it joins the lines never tried.
void fail_previous_in_doubt(UploadRun& run, const PhysicalLine* untried, bool stops_run = true) {
    --run.registered;
    fail_line(run, run.last_accepted,
              {.form = RecordForm::server_unreachable,
               .key_field = run.last_key,
               .what = kNotItsOwn,
               .hint = resume_hint(run, run.last_accepted.number, true),
               .stops_run = stops_run,
               .more_follow = !stops_run});
    if (untried != nullptr && run.untried_follow) {
        run.untried = 1;
        run.first_untried = untried->number;
        if (!keep_failed_line(run, *untried)) {
            warn_kept_part(run, *untried);
        }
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
        case SubmitOutcome::refused: {
            const Failure failure = refusal(run, request.key_field, result);
            // When the run stops here, a late answer may still show that an
            // answer counted before was not its device's own.
            if ((!run.options.keep_going || failure.stops_run) &&
                last_answer_in_doubt(*run.session)) {
                fail_previous_in_doubt(run, nullptr, false);
            }
            fail_line(run, line, failure);
            return failure.stops_run ? LineOutcome::stop : LineOutcome::failed;
        }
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

// One warning line when the settings file is missing or not a regular file
// or a key has no value, and one for each value that had to be cut, whose
// line is too long to be read, or that holds a NUL byte. False (with its
// message) when the file is there but cannot be read: the run must not go
// on with empty credentials.
bool tell_about_credentials(const Credentials& credentials, const std::string& settings) {
    switch (credentials.file) {
        case SettingsFile::not_regular:
            warnf(
                "the settings file %s is not a regular file: the API user name and password "
                "are empty",
                settings.c_str());
            return true;
        case SettingsFile::missing:
            warnf(
                "cannot read the settings file %s (%s): the API user name and password are "
                "empty",
                settings.c_str(), std::strerror(credentials.error));
            return true;
        case SettingsFile::unreadable:
            errorf("cannot read the settings file %s: %s (nodelist-upload is normally run as root)",
                   settings.c_str(), std::strerror(credentials.error));
            return false;
        case SettingsFile::read:
            break;
    }
    // What is wrong with one value, told at once; a missing one joins `missing`.
    std::string missing;
    const auto tell = [&](const char* key, const std::string& value, bool cut, bool nul,
                          bool line_too_long, std::size_t line_length, bool empty) {
        if (cut) {
            warnf("%s in %s is longer than %zu characters: only its first %zu are used", key,
                  settings.c_str(), kCredentialLength, kCredentialLength);
        } else if (nul) {
            warnf("%s in %s holds a NUL byte: only the %zu characters before it are sent", key,
                  settings.c_str(), value.size());
        } else if (line_too_long) {
            warnf("the line of %s in %s is too long to be read (%zu characters): sent empty", key,
                  settings.c_str(), line_length);
        } else if (empty) {
            missing += missing.empty() ? key : std::string(" and ") + key;
        }
    };
    const Credentials& c = credentials;
    tell(kUserKey, c.user, c.user_cut, c.user_nul, c.user_line_too_long, c.user_line_length,
         c.user_missing);
    tell(kPasswordKey, c.password, c.password_cut, c.password_nul, c.password_line_too_long,
         c.password_line_length, c.password_missing);
    if (!missing.empty()) {
        warnf("no value for %s in %s: sent empty", missing.c_str(), settings.c_str());
    }
    return true;
}

// How the loop over the lines ended.
enum class LoopEnd { end_of_file, stopped, interrupted, read_error };

// Reads the next line into `line` unless a stop signal has come (looked at
// between lines; the submission aborts a request in flight). None when a line
// was read; otherwise how the loop ends, `at_end` at the end of the file.
std::optional<LoopEnd> next_line(LineReader& reader, PhysicalLine& line, LoopEnd at_end) {
    if (stop_signal() != 0) {
        return LoopEnd::interrupted;
    }
    switch (reader.read(line)) {
        case ReadResult::line:
            return std::nullopt;
        case ReadResult::end_of_file:
            return at_end;
        case ReadResult::interrupted:
            return LoopEnd::interrupted;
        case ReadResult::error:
            break;
    }
    return LoopEnd::read_error;
}

// Hands every line from options.from_line on to process_line until the end
// of the file, a line that stops the run, or a stop signal.
LoopEnd handle_lines(UploadRun& run, LineReader& reader) {
    const UploadOptions& options = run.options;
    PhysicalLine line;
    while (true) {
        if (const auto end = next_line(reader, line, LoopEnd::end_of_file)) {
            return *end;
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

// The lines after one that stopped a --keep-going run: never sent, counted,
// and kept in the --failed file after that line, so that feeding the file
// back sends them too.
LoopEnd keep_untried_lines(UploadRun& run, LineReader& reader) {
    PhysicalLine line;
    while (true) {
        if (const auto end = next_line(reader, line, LoopEnd::stopped)) {
            return *end;
        }
        if (run.untried++ == 0) {
            run.first_untried = line.number;
        }
        if (!keep_failed_line(run, line)) {
            warn_kept_part(run, line);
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
    } else if (options.keep_going && run.untried > 0) {
        errorf("%lld %s registered, %lld %s failed, %lld %s not tried (from line %lld)",
               as_ll(run.registered), plural(run.registered, "device", "devices"),
               as_ll(run.failed), plural(run.failed, "line", "lines"), as_ll(run.untried),
               plural(run.untried, "line", "lines"), as_ll(run.first_untried));
    } else if (options.keep_going) {
        errorf("%lld %s registered, %lld %s failed", as_ll(run.registered),
               plural(run.registered, "device", "devices"), as_ll(run.failed),
               plural(run.failed, "line", "lines"));
    }
}

// Opens the --failed file before anything is sent. False (with a message)
// when it cannot be written; `outcome` then says how the run ends.
bool open_failed_lines(OperatorFile& file, const struct stat* input, RunOutcome& outcome) {
    const OperatorFileStatus status = file.open(input, stop_requested);
    const char* path = file.path().c_str();
    outcome = RunOutcome::bad_value;
    switch (status) {
        case OperatorFileStatus::replaced:
        case OperatorFileStatus::written_through:
            return true;
        case OperatorFileStatus::is_input:
            errorf("--failed %s is the node list itself", path);
            return false;
        case OperatorFileStatus::refused_link:
            errorf(
                "--failed %s is a symbolic link to %s in a folder that other users can write: "
                "refused",
                path, file.kind());
            return false;
        case OperatorFileStatus::refused_owner:
            errorf(
                "--failed %s is %s of another user in a folder that other users can write: "
                "refused",
                path, file.kind());
            return false;
        case OperatorFileStatus::failed:
            break;
    }
    if (file.error() == EINTR && stop_signal() != 0) {
        errorf("interrupted while waiting for a reader of %s", path);
        outcome = RunOutcome::interrupted;
        return false;
    }
    errorf("cannot write %s: %s", path, std::strerror(file.error()));
    outcome = RunOutcome::failed;
    return false;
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

RunOutcome run_upload(const UploadPaths& paths, const UploadOptions& options,
                      std::int64_t lines_before) {
    UniqueFd opened;
    if (options.file != "-") {
        if (const RunOutcome failed = open_node_list(options.file, opened);
            failed != RunOutcome::all_through) {
            return failed;
        }
    }
    const int input = opened.get() >= 0 ? opened.get() : STDIN_FILENO;
    struct stat input_stat {};
    const bool known = ::fstat(input, &input_stat) == 0;
    const bool regular = known && S_ISREG(input_stat.st_mode);
    UploadRun run{.paths = paths,
                  .options = options,
                  .input_fd = input,
                  .input_seekable = regular,
                  .record = ReplacementFile(paths.error_record)};
    if (!options.failed_file.empty()) {
        RunOutcome outcome = RunOutcome::failed;
        if (!open_failed_lines(run.failed_lines.emplace(options.failed_file),
                               known ? &input_stat : nullptr, outcome)) {
            return outcome;
        }
    }

    std::optional<SubmitSession> session;
    if (!options.check) {
        Credentials credentials = read_credentials(paths.settings_file);
        if (!tell_about_credentials(credentials, paths.settings_file)) {
            return RunOutcome::failed;
        }
        session.emplace(paths.api_host, paths.api_port, std::move(credentials.user),
                        std::move(credentials.password));
        if (options.timeout_s > 0) {
            session->receive_timeout_s = options.timeout_s;
        }
        session->stop = stop_requested;
        run.session = &*session;
    }
    std::unique_ptr<ProgressLine> progress;
    if (!options.check && isatty(STDERR_FILENO) == 1) {
        progress = std::make_unique<ProgressLine>(count_lines(input));
        run.progress = progress.get();
    }

    LineReader reader(input, stop_requested, lines_before);
    LoopEnd end = handle_lines(run, reader);
    if (end == LoopEnd::end_of_file && run.session != nullptr &&
        last_answer_in_doubt(*run.session)) {
        fail_previous_in_doubt(run, nullptr);
        end = LoopEnd::stopped;
    }
    if (end == LoopEnd::stopped && run.untried_follow) {
        end = keep_untried_lines(run, reader);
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
