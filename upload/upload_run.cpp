#include "upload_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check_regions.h"
#include "credentials.h"
#include "csv_source.h"
#include "error_record.h"
#include "fd_io.h"
#include "handles.h"
#include "line_reader.h"
#include "messages.h"
#include "node_line.h"
#include "operator_file.h"
#include "progress_line.h"
#include "replacement_file.h"
#include "report_file.h"
#include "server_url.h"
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
    std::int64_t input_size = 0;  // of a regular file, when the run began
    std::int64_t registered = 0;
    std::int64_t failed = 0;
    ProgressLine* progress = nullptr;  // the terminal's progress line, when shown
    std::string settings_file;         // where the credentials were read
    ReplacementFile record;
    std::optional<OperatorFile> failed_lines{};
    std::optional<ReportFile> report{};
    bool first_line = true;              // no line has been handled yet
    std::int64_t handled = 0;            // lines (or rows) from --from-line on that were handled
    bool files_in_place = false;         // put_files_in_place has run
    int record_error = 0;                // errno of a record that could not be written
    int failed_lines_error = 0;          // errno of a --failed file that could not be written
    bool told_dropped = false;           // the warning about a dropped connection was given
    bool interrupted_in_flight = false;  // the stop signal came while a device was being sent
    std::int64_t interrupted_at = 0;     // the line whose request a stop signal aborted
    PhysicalLine last_line{};            // the last line whose device was counted...
    CsvRow last_row{};                   // ... or the last row
    bool last_is_row = false;
    std::string last_key{};       // its key field
    bool untried_follow = false;  // a line stopped a --keep-going run: the rest is not sent
    std::int64_t untried = 0;     // lines never tried, after such a line
    std::int64_t first_untried = 0;
    std::int64_t kept_with_cr = 0;  // the last line kept in --failed, when it ended in a lone CR
};

// What became of one line, for the loop.
enum class LineOutcome {
    done,         // registered, or good (--check)
    failed,       // failed; the run may go on past it
    stop,         // failed, and no later line can fare better: the run stops
    interrupted,  // a stop signal aborted the line's request
};

// One line of a node list, or one row of a CSV file, as the driver handles it.
struct InputLine {
    std::int64_t number = 0;
    std::string_view text;               // for the record: without its line end
    const PhysicalLine* line = nullptr;  // a node-list line
    const CsvRow* row = nullptr;         // a CSV row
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
bool keep_failed_line(UploadRun& run, const InputLine& input) {
    if (!run.failed_lines) {
        return true;
    }
    OperatorFile& out = *run.failed_lines;
    if (input.row != nullptr) {
        out.append(input.row->text);
        return !input.row->too_long;
    }
    const PhysicalLine& line = *input.line;
    run.kept_with_cr = line.ending == "\r" ? line.number : 0;
    if (line.whole() || !run.input_seekable) {
        out.append(line.view());
        out.append(line.ending);
        return line.whole();
    }
    out.append_from(run.input_fd, line.offset,
                    static_cast<std::int64_t>(line.length + line.ending.size()));
    return true;
}

void warn_kept_part(const UploadRun& run, const InputLine& input) {
    if (input.row != nullptr) {
        warnf("line %lld: %s holds only the first %zu bytes of the row", as_ll(input.number),
              run.failed_lines->path().c_str(), input.row->text.size());
        return;
    }
    warnf("line %lld: %s holds only its first %zu characters (the input cannot be read again)",
          as_ll(input.number), run.failed_lines->path().c_str(), input.line->stored);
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

// The outcome of a line to the report, when there is one.
void report_line(UploadRun& run, const LineOutcomeRecord& record) {
    if (run.report) {
        run.report->add(record);
    }
}

LineOutcomeRecord outcome_of(const InputLine& input, LineResult result,
                             std::optional<DeviceMode> mode, std::string_view key,
                             std::string message = {}, long status = 0) {
    return {input.number, mode,   key.empty() ? std::nullopt : std::optional<std::string>(key),
            result,       status, std::move(message)};
}

// Says what put_files_in_place could not write; false when the --failed
// file is among it.
bool report_file_errors(UploadRun& run) {
    const bool failed_lines_written = run.failed_lines_error == 0;
    if (run.record_error != 0) {
        errorf("cannot write the error record %s: %s", run.record.path().c_str(),
               std::strerror(run.record_error));
    }
    if (run.failed_lines_error != 0) {
        errorf("cannot write %s: %s", run.failed_lines->path().c_str(),
               std::strerror(run.failed_lines_error));
    }
    run.record_error = run.failed_lines_error = 0;
    return failed_lines_written;
}

// Why a line failed.
struct Failure {
    RecordForm form = RecordForm::format_error;
    std::optional<DeviceMode> mode{};
    std::string_view key_field{};
    LineResult result = LineResult::bad;
    long status = 0;
    std::string what{};        // names the field and the fault, or the server's answer
    std::string hint{};        // what to look at, after the count of devices
    bool with_record = true;   // false: no block in the record
    bool stops_run = false;    // no later line can fare better
    bool more_follow = false;  // another line's failure comes right after it
};

// A failing line: its block in the record, its text in the --failed file,
// its message on standard error and its outcome in the report. When the run
// stops here, the files are put in place before the message shows.
void fail_line(UploadRun& run, const InputLine& input, const Failure& failure) {
    const std::string_view text = input.text;
    if (!run.options.check && failure.with_record) {
        run.record.append(error_record_text(failure.form, input.number, failure.key_field, text));
    }
    // The --failed file may be the terminal that shows the progress line.
    clear_progress(run);
    const bool kept_whole = keep_failed_line(run, input);
    ++run.failed;
    const bool last = !failure.more_follow &&
                      (failure.stops_run || (!run.options.keep_going && !run.options.check));
    // When a line stops a run that keeps going, the lines never tried join
    // the --failed file first (see keep_untried_lines).
    run.untried_follow = failure.stops_run && run.options.keep_going;
    if (last && !run.untried_follow) {
        put_files_in_place(run);
    }
    std::string what = failure.what;
    if (run.first_line && !run.options.csv && input.line != nullptr &&
        looks_like_csv_header(input.text)) {
        what += " (is this a CSV file with a header? try --csv)";
    }
    std::string message = "line " + std::to_string(input.number) + ": " + what;
    if (!run.options.check) {
        message += " (" + std::to_string(run.registered) + " " +
                   plural(run.registered, "device", "devices") + " registered before it)" +
                   failure.hint;
    }
    errorf("%s", message.c_str());
    if (run.report) {
        report_line(run, outcome_of(input, failure.result, failure.mode, failure.key_field,
                                    std::move(message), failure.status));
    }
    if (!kept_whole) {
        warn_kept_part(run, input);
    }
    if (last && !run.untried_follow) {
        report_file_errors(run);
    }
}

// The warning of a line that goes on; the message for its report object.
std::string warn_line(UploadRun& run, const InputLine& input, const std::string& warning) {
    if (warning.empty()) {
        return {};
    }
    clear_progress(run);
    std::string message = "line " + std::to_string(input.number) + ": " + warning;
    warnf("%s", message.c_str());
    return "warning: " + message;
}

Failure failure_of(const LineFailure& f) {
    return {.form = f.form, .mode = f.mode, .key_field = f.key_field, .what = f.message};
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
Failure refusal(const UploadRun& run, const DeviceFields& fields, std::string_view key_field,
                const SubmitResult& result) {
    const std::string status = std::to_string(result.status);
    Failure failure{.form = RecordForm::device_error,
                    .mode = fields.mode,
                    .key_field = key_field,
                    .result = LineResult::refused,
                    .status = result.status};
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
                       run.settings_file;
        failure.stops_run = true;
    }
    return failure;
}

constexpr char kNotItsOwn[] =
    "the answer to this device may not have been its own (the network server sent bytes "
    "outside its answers); the network server may have stored it";

// The last line whose device was counted, as the driver handles it.
InputLine last_accepted(const UploadRun& run) {
    if (run.last_is_row) {
        return {run.last_row.number, run.last_row.line(), nullptr, &run.last_row};
    }
    return {run.last_line.number, run.last_line.view().substr(0, kMaxLineLength), &run.last_line};
}

// The device of the last line counted was answered by bytes that may not
// have been its own answer: it is counted no more, and fails as form C.
// `untried`, when given, is the line that was to be sent next: with
// --keep-going it joins the lines never tried.
void fail_previous_in_doubt(UploadRun& run, const InputLine* untried, bool stops_run = true) {
    --run.registered;
    const InputLine previous = last_accepted(run);
    fail_line(run, previous,
              {.form = RecordForm::server_unreachable,
               .key_field = run.last_key,
               .result = LineResult::unreachable,
               .what = kNotItsOwn,
               .hint = resume_hint(run, previous.number, true),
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

// --verbose: one line for each request of a device.
void trace_requests(UploadRun& run, const SubmitResult& result) {
    if (!run.options.verbose) {
        return;
    }
    clear_progress(run);
    const std::string path(url_path(result.url));
    for (const RequestTrace& r : result.requests) {
        errorf("POST %s: %s (%lld ms)", path.c_str(),
               r.status_line.empty() ? "no answer" : r.status_line.c_str(), r.ms);
    }
}

// The warning, once a run, that a kept-alive connection was dropped.
void tell_dropped(UploadRun& run, const InputLine& input, const SubmitResult& result) {
    if (!result.dropped_connection || run.told_dropped) {
        return;
    }
    run.told_dropped = true;
    clear_progress(run);
    warnf(
        "line %lld: the network server sent bytes outside an answer on the kept-alive "
        "connection: it was dropped%s",
        as_ll(input.number),
        result.outcome == SubmitOutcome::previous_in_doubt ||
                result.outcome == SubmitOutcome::in_doubt
            ? ""
            : " and a new one made");
}

// What the submission of a line's device says of the line.
LineOutcome judge_submission(UploadRun& run, const InputLine& input, const DeviceFields& fields,
                             const DeviceRequest& request, const SubmitResult& result,
                             std::string warned) {
    const Failure base{.form = RecordForm::server_unreachable,
                       .mode = fields.mode,
                       .key_field = request.key_field,
                       .result = LineResult::unreachable,
                       .stops_run = true};
    switch (result.outcome) {
        case SubmitOutcome::accepted:
            ++run.registered;
            run.last_is_row = input.row != nullptr;
            if (run.last_is_row) {
                run.last_row = *input.row;
            } else {
                run.last_line = *input.line;
            }
            run.last_key = request.key_field;
            if (run.report) {
                report_line(run, outcome_of(input, LineResult::registered, fields.mode,
                                            request.key_field, std::move(warned), result.status));
            }
            return LineOutcome::done;
        case SubmitOutcome::refused: {
            const Failure failure = refusal(run, fields, request.key_field, result);
            // When the run stops here, a late answer may still show that an
            // answer counted before was not its device's own.
            if ((!run.options.keep_going || failure.stops_run) &&
                last_answer_in_doubt(*run.session)) {
                fail_previous_in_doubt(run, nullptr, false);
            }
            fail_line(run, input, failure);
            return failure.stops_run ? LineOutcome::stop : LineOutcome::failed;
        }
        case SubmitOutcome::unreachable: {
            // Every later line would fail the same way.
            Failure failure = base;
            failure.what = "network server unreachable: " + result.error;
            failure.hint = resume_hint(run, input.number, result.may_be_stored);
            fail_line(run, input, failure);
            return LineOutcome::stop;
        }
        case SubmitOutcome::previous_in_doubt:
            // The line itself was not sent.
            fail_previous_in_doubt(run, &input);
            return LineOutcome::stop;
        case SubmitOutcome::in_doubt: {
            if (result.previous_in_doubt) {
                fail_previous_in_doubt(run, nullptr, false);
            }
            Failure failure = base;
            failure.what = kNotItsOwn;
            failure.hint = resume_hint(run, input.number, true);
            fail_line(run, input, failure);
            return LineOutcome::stop;
        }
        case SubmitOutcome::interrupted:
            run.interrupted_in_flight = result.may_be_stored;
            run.interrupted_at = input.number;
            if (run.report) {
                report_line(run, outcome_of(input, LineResult::interrupted, fields.mode,
                                            request.key_field));
            }
            return LineOutcome::interrupted;
        case SubmitOutcome::not_started:
            break;
    }
    // The HTTP client could not be set up: no record.
    clear_progress(run);
    outputf("Failed to run command");
    Failure failure = base;
    failure.form = RecordForm::device_error;
    failure.result = LineResult::bad;
    failure.what = "the HTTP client could not be set up";
    failure.with_record = false;
    failure.stops_run = true;
    fail_line(run, input, failure);
    return LineOutcome::stop;
}

// A device that the shortcut of plainly_good passes: every check would pass
// without a warning, and a row's fields make a device line short enough. In
// --check without a report, nothing is said of it (what --check's threads
// count whole).
bool passes_plainly(const InputLine& input, const DeviceFields& fields, std::string_view scanned,
                    const byte_scan::Classes& classes) {
    return plainly_good(fields, scanned, classes) &&
           (input.row == nullptr || node_line_length(fields) <= kMaxLineLength);
}

// Checks one device and, unless --check, sends it.
// `scanned` is the text whose byte sets `classes` are, for plainly_good.
LineOutcome handle_device(UploadRun& run, const InputLine& input, const DeviceFields& fields,
                          const std::optional<LineFailure>& unread, std::string_view scanned,
                          const byte_scan::Classes& classes) {
    if (unread) {
        fail_line(run, input, failure_of(*unread));
        return LineOutcome::failed;
    }
    std::string warning;
    if (!passes_plainly(input, fields, scanned, classes)) {
        if (auto failure = check_device(fields, warning)) {
            fail_line(run, input, failure_of(*failure));
            return LineOutcome::failed;
        }
        if (input.row != nullptr && node_line_length(fields) > kMaxLineLength) {
            fail_line(run, input,
                      {.mode = fields.mode,
                       .key_field = *fields.key,
                       .what = "the row's fields make a device line longer than " +
                               std::to_string(kMaxLineLength) + " characters"});
            return LineOutcome::failed;
        }
    }
    if (run.session == nullptr) {
        // --check: the same checks, without building the request. A good
        // line without a warning or a report costs nothing more.
        if (warning.empty() && !run.report) {
            return LineOutcome::done;
        }
        std::string message = warn_line(run, input, warning);
        if (run.report) {
            report_line(run, outcome_of(input, LineResult::checked, fields.mode, *fields.key,
                                        std::move(message)));
        }
        return LineOutcome::done;
    }
    const DeviceRequest request = build_device_request(fields);
    std::string warned = warn_line(run, input, request.warning);
    const SubmitResult result =
        submit_to_network_server(*run.session, request.body, request.api_path);
    trace_requests(run, result);
    tell_dropped(run, input, result);
    return judge_submission(run, input, fields, request, result, std::move(warned));
}

// One node-list line; `fields` and `classes` are filled for it (kept from
// line to line, so that nothing is made afresh for each).
LineOutcome process_line(UploadRun& run, const PhysicalLine& line, DeviceFields& fields,
                         byte_scan::Classes& classes) {
    // The reader leaves the line end out of the line.
    const InputLine input{line.number, line.view().substr(0, kMaxLineLength), &line};
    if (line.length > kMaxLineLength) {
        fail_line(
            run, input,
            {.what = "the line is longer than " + std::to_string(kMaxLineLength) + " characters"});
        return LineOutcome::failed;
    }
    const auto failure = split_node_line(line.view(), fields, classes);
    return handle_device(run, input, fields, failure, line.view(), classes);
}

// One CSV row, split into its fields; `fields` is filled for it.
LineOutcome process_row(UploadRun& run, const CsvColumns& columns, CsvRow& row,
                        DeviceFields& fields) {
    const InputLine input{row.number, row.line(), nullptr, &row};
    const auto failure = csv_device(columns, row, fields);
    return handle_device(run, input, fields, failure, row.line(), row.classes);
}

// A line that is not handled (before --from-line, or after the run stopped),
// in the report with its mode and key when it has them.
void report_unhandled(UploadRun& run, const InputLine& input, const DeviceFields& fields,
                      const std::optional<LineFailure>& unread, LineResult result) {
    const std::optional<DeviceMode> mode = unread ? unread->mode : fields.mode;
    const std::string_view key = unread ? std::string_view() : fields.key.value_or("");
    report_line(run, outcome_of(input, result, mode, key));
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

LoopEnd loop_end(ReadResult r) {
    return r == ReadResult::end_of_file   ? LoopEnd::end_of_file
           : r == ReadResult::interrupted ? LoopEnd::interrupted
                                          : LoopEnd::read_error;
}

// Reads the source's next line unless a stop signal has come (it is looked
// at between lines: a line once begun is finished). None when a line was
// read; otherwise how the loop ends, `at_end` at the end of the file.
template <typename Source>
std::optional<LoopEnd> next_line(UploadRun& run, Source& source, LoopEnd at_end) {
    if (stop_signal() != 0) {
        return LoopEnd::interrupted;
    }
    const ReadResult r = source.read(run);
    if (r == ReadResult::line) {
        return std::nullopt;
    }
    return r == ReadResult::end_of_file ? at_end : loop_end(r);
}

// The lines of a node list.
struct NodeListSource {
    LineReader reader;
    PhysicalLine line;
    DeviceFields fields;
    byte_scan::Classes classes;

    ReadResult read() { return reader.read(line); }
    // The same, in a run: a line kept in --failed with a lone CR as its end
    // is given the newline that this read found after that CR.
    ReadResult read(UploadRun& run) {
        const ReadResult r = read();
        if (run.kept_with_cr != 0 && reader.late_newline_of() == run.kept_with_cr) {
            run.failed_lines->append("\n");
            run.kept_with_cr = 0;
        }
        return r;
    }
    [[nodiscard]] std::int64_t number() const { return line.number; }
    LineOutcome process(UploadRun& run) { return process_line(run, line, fields, classes); }
    // The same lines from `begin` to `end` of the file (see LineReader::limit_to).
    [[nodiscard]] NodeListSource part(std::int64_t begin, std::int64_t end,
                                      std::int64_t lines_before, bool at_start) const {
        NodeListSource source{
            LineReader(reader.descriptor(), stop_requested, lines_before), {}, {}, {}};
        source.reader.limit_to(begin, end, at_start);
        return source;
    }
    // The line read passes --check with nothing to say: it is read and
    // split as process() does, and then passes_plainly.
    bool plainly_fine() {
        return line.length <= kMaxLineLength && !split_node_line(line.view(), fields, classes) &&
               passes_plainly(input(), fields, line.view(), classes);
    }
    // (A node list's lines never go on past a newline.)
    [[nodiscard]] static bool row_open() { return false; }
    [[nodiscard]] InputLine input() const { return {line.number, line.view(), &line}; }
    void keep(UploadRun& run) const {
        if (!keep_failed_line(run, input())) {
            warn_kept_part(run, input());
        }
    }
    void report(UploadRun& run, LineResult result) const {
        DeviceFields fields;
        const auto failure = split_node_line(line.view(), fields);
        report_unhandled(run, input(), fields, failure, result);
    }
};

// The rows of a CSV file after its header.
struct CsvSource {
    CsvReader reader;
    CsvColumns columns;
    char delimiter = ',';
    CsvRow row;
    DeviceFields fields;

    ReadResult read() {
        while (true) {
            const ReadResult r = reader.read(row);
            if (r != ReadResult::line) {
                return r;
            }
            split_csv_row(row, delimiter);
            if (row.open_quote || row.too_long || !csv_row_empty(row)) {
                return r;
            }
        }
    }
    ReadResult read(UploadRun& /*run*/) { return read(); }
    [[nodiscard]] std::int64_t number() const { return row.number; }
    LineOutcome process(UploadRun& run) { return process_row(run, columns, row, fields); }
    // The rows after the header from `begin` to `end` of the file (see
    // CsvReader::limit_to); `at_start` does not apply (the header came first).
    [[nodiscard]] CsvSource part(std::int64_t begin, std::int64_t end, std::int64_t lines_before,
                                 bool /*at_start*/) const {
        CsvSource source{CsvReader(reader.descriptor(), stop_requested, lines_before),
                         columns,
                         delimiter,
                         {},
                         {}};
        source.reader.set_delimiter(delimiter);
        source.reader.limit_to(begin, end);
        return source;
    }
    // As NodeListSource::plainly_fine, for the row read.
    bool plainly_fine() {
        return !csv_device(columns, row, fields) &&
               passes_plainly(input(), fields, row.line(), row.classes);
    }
    [[nodiscard]] InputLine input() const { return {row.number, row.line(), nullptr, &row}; }
    // The row read has a quote: where quotes are, a newline may be inside a
    // field, and a region's end need not be a row's.
    [[nodiscard]] bool row_open() const { return row.quoted || row.open_quote; }
    void keep(UploadRun& run) const {
        if (!keep_failed_line(run, input())) {
            warn_kept_part(run, input());
        }
    }
    void report(UploadRun& run, LineResult result) {
        DeviceFields fields;
        const auto failure = csv_device(columns, row, fields);
        report_unhandled(run, input(), fields, failure, result);
    }
};

// Hands every line from options.from_line on to the source's handler until
// the end of the file, a line that stops the run, or a stop signal.
template <typename Source>
LoopEnd handle_lines(UploadRun& run, Source& source) {
    const UploadOptions& options = run.options;
    while (true) {
        if (const auto end = next_line(run, source, LoopEnd::end_of_file)) {
            return *end;
        }
        if (source.number() >= options.from_line) {
            ++run.handled;
            const LineOutcome outcome = source.process(run);
            run.first_line = false;
            if (outcome == LineOutcome::interrupted) {
                return LoopEnd::interrupted;
            }
            if (outcome == LineOutcome::stop ||
                (outcome == LineOutcome::failed && !options.keep_going && !options.check)) {
                return LoopEnd::stopped;
            }
        } else {
            run.first_line = false;
            if (run.report) {
                source.report(run, LineResult::skipped);
            }
        }
        if (run.progress != nullptr) {
            run.progress->update(source.number(), run.registered);
        }
    }
}

// The lines after one that stopped the run: never sent. After a line that
// stopped a --keep-going run, they are counted and kept in the --failed
// file after that line, so that feeding the file back sends them too; with
// a report, each is in it as not tried. `after_signal`: the run stopped for
// a stop signal, and only the report wants the rest (of a regular file).
template <typename Source>
LoopEnd handle_rest(UploadRun& run, Source& source, bool after_signal) {
    while (true) {
        if (after_signal) {
            if (source.read(run) != ReadResult::line) {
                return LoopEnd::interrupted;
            }
        } else if (const auto end = next_line(run, source, LoopEnd::stopped)) {
            return *end;
        }
        const bool skipped = source.number() < run.options.from_line;
        if (run.untried_follow && !after_signal) {
            if (run.untried++ == 0) {
                run.first_untried = source.number();
            }
            source.keep(run);
        }
        if (run.report) {
            source.report(run, skipped ? LineResult::skipped : LineResult::not_tried);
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
        // A node list's count takes in its blank lines; a CSV file's, its rows.
        const std::int64_t checked = options.csv                  ? run.handled
                                     : lines >= options.from_line ? lines - options.from_line + 1
                                                                  : 0;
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

// Opens the file of `option` (--failed, --report) before anything is sent.
// False (with a message) when it cannot be written; `outcome` then says how
// the run ends.
bool open_output(const char* option, OperatorFile& file, const struct stat* input,
                 RunOutcome& outcome) {
    const OperatorFileStatus status = file.open(input, stop_requested);
    const char* path = file.path().c_str();
    outcome = RunOutcome::bad_value;
    switch (status) {
        case OperatorFileStatus::replaced:
        case OperatorFileStatus::written_through:
            return true;
        case OperatorFileStatus::is_input:
            errorf("%s %s is the node list itself", option, path);
            return false;
        case OperatorFileStatus::refused_link:
            errorf(
                "%s %s is a symbolic link to %s in a folder that other users can write: "
                "refused",
                option, path, file.kind());
            return false;
        case OperatorFileStatus::refused_owner:
            errorf(
                "%s %s is %s of another user in a folder that other users can write: "
                "refused",
                option, path, file.kind());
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

// Puts the report in place, saying so when it cannot be written (false).
bool finish_report(UploadRun& run) {
    if (run.report && run.report->finish() != 0) {
        errorf("cannot write the report %s: %s", run.report->path().c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Region by region (check_regions.h): whether each line of the part of the
// file from `begin` to `end` is plainly fine, as `like`'s lines would be.
template <typename Source>
RegionVerdict scan_region(const Source& like, std::int64_t begin, std::int64_t end, bool first,
                          const std::atomic<bool>& cancel) {
    Source source = like.part(begin, end, 0, first);
    RegionVerdict verdict;
    verdict.plain = true;
    ReadResult r = ReadResult::line;
    while (!cancel && (r = source.read()) == ReadResult::line) {
        if (source.row_open()) {
            verdict.plain = verdict.rows_closed = false;
            return verdict;
        }
        ++verdict.devices;
        if (verdict.plain && !source.plainly_fine()) {
            verdict.plain = false;
        }
    }
    verdict.plain = verdict.plain && !cancel && r == ReadResult::end_of_file;
    verdict.lines = source.reader.lines_read();
    return verdict;
}

// The threads for handle_lines_in_regions: none unless the run is --check
// without a report or --from-line, over a regular file of more than one
// region, with more than one processor; then up to 8.
unsigned region_threads(const UploadRun& run) {
    const UploadOptions& o = run.options;
    if (!o.check || run.report || o.from_line > 1 || !run.input_seekable ||
        o.check_region_bytes <= 0 || run.input_size <= o.check_region_bytes) {
        return 0;
    }
    const unsigned processors = usable_processors();
    return processors > 1 ? std::min(processors, 8U) : 0;
}

// handle_lines with `threads` threads looking at the regions of the file:
// the regions whose lines are all plainly fine are counted as a whole, the
// others read line by line as ever. `source` is then the one whose reader
// holds the count of lines (and the error, if any).
template <typename Source>
LoopEnd handle_lines_in_regions(UploadRun& run, Source& source, unsigned threads) {
    const int fd = run.input_fd;
    const off_t now = ::lseek(fd, 0, SEEK_CUR);
    if (now < 0) {
        return handle_lines(run, source);
    }
    const std::int64_t begin = now - source.reader.buffered();
    const Source like = source.part(0, 0, 0, false);
    RegionChecks checks(
        fd, begin, run.input_size, run.options.check_region_bytes, threads,
        [&like](std::int64_t from, std::int64_t to, bool first, const std::atomic<bool>& cancel) {
            return scan_region(like, from, to, first, cancel);
        });
    if (!checks.started()) {
        return handle_lines(run, source);
    }
    std::int64_t at = begin;
    std::int64_t lines = source.reader.lines_read();
    // The rest of the file from `at`, line by line; to its end when `to` is -1.
    const auto read_on = [&](std::int64_t to, bool first) {
        source = source.part(at, to, lines, first);
        const LoopEnd end = handle_lines(run, source);
        lines = source.reader.lines_read();
        return end;
    };
    for (std::size_t k = 0; k < checks.count(); ++k) {
        const std::optional<RegionVerdict> v = checks.wait(k, [] { return stop_signal() != 0; });
        if (!v) {
            source = source.part(at, at, lines, false);
            return LoopEnd::interrupted;
        }
        if (!v->found || v->begin != at || !v->rows_closed) {
            // The file changed while it was read, or quotes make rows of
            // several lines: the rest is read as ever.
            checks.stop();
            if (const LoopEnd end = read_on(-1, k == 0); end != LoopEnd::end_of_file) {
                return end;
            }
            break;
        }
        if (v->plain) {
            lines += v->lines;
            run.handled += v->devices;
            run.first_line = run.first_line && v->devices == 0;
            source = source.part(at, at, lines, false);
        } else if (const LoopEnd end = read_on(v->end, k == 0); end != LoopEnd::end_of_file) {
            return end;
        }
        if (v->end < 0) {
            break;
        }
        at = v->end;
    }
    // Where a reading to the end would have left a descriptor shared with
    // the caller (a node list on standard input).
    ::lseek(fd, 0, SEEK_END);
    return LoopEnd::end_of_file;
}

// The loop over the source's lines and the end of the run.
template <typename Source>
RunOutcome run_lines(UploadRun& run, Source& source) {
    const unsigned threads = region_threads(run);
    LoopEnd end =
        threads > 0 ? handle_lines_in_regions(run, source, threads) : handle_lines(run, source);
    if (end == LoopEnd::end_of_file && run.session != nullptr &&
        last_answer_in_doubt(*run.session)) {
        fail_previous_in_doubt(run, nullptr);
        end = LoopEnd::stopped;
    }
    if (end == LoopEnd::stopped && (run.untried_follow || run.report)) {
        const LoopEnd rest = handle_rest(run, source, false);
        if (run.untried_follow) {
            end = rest;
        }
    }
    clear_progress(run);
    if (end == LoopEnd::interrupted) {
        // Nothing is put in place: the record and the list would hold only a
        // part. The report says what became of each line so far and of the
        // rest, where the file can still be read to its end.
        const std::int64_t lines_read = source.reader.lines_read();
        if (run.report) {
            if (run.input_seekable) {
                handle_rest(run, source, true);
            }
            finish_report(run);
        }
        report_interrupted(run, lines_read);
        return RunOutcome::interrupted;
    }
    if (end == LoopEnd::read_error) {
        perrorf("Error reading file", source.reader.error());
    }
    put_files_in_place(run);
    // A file the operator asked for that could not be written fails the run,
    // even when every line went through: nothing may read it as complete.
    const bool failed_lines_written = report_file_errors(run);
    const bool report_written = finish_report(run);
    if (end == LoopEnd::read_error) {
        return RunOutcome::failed;
    }
    report_end(run, source.reader.lines_read(), end == LoopEnd::stopped);
    return run.failed == 0 && failed_lines_written && report_written ? RunOutcome::all_through
                                                                     : RunOutcome::failed;
}

// The header of a CSV file: the columns and the separator, or (with a
// message) none when the header cannot be used.
bool read_header(UploadRun& run, CsvSource& source) {
    const char* file = run.options.file == "-" ? "standard input" : run.options.file.c_str();
    CsvRow& header = source.row;
    const ReadResult r = source.reader.read(header);
    if (r == ReadResult::error || r == ReadResult::interrupted) {
        perrorf("Error reading file", source.reader.error());
        return false;
    }
    if (source.reader.utf16() ||
        (r == ReadResult::line && header.line().find('\0') != std::string_view::npos)) {
        errorf("%s is UTF-16 text: save it as UTF-8 CSV (\"CSV UTF-8\") and try again", file);
        return false;
    }
    if (r == ReadResult::end_of_file) {
        errorf("%s has no header row: --csv needs one that names the columns", file);
        return false;
    }
    source.delimiter =
        run.options.delimiter != 0 ? run.options.delimiter : csv_delimiter(header.line());
    source.reader.set_delimiter(source.delimiter);
    split_csv_row(header, source.delimiter);
    const CsvHeader h = read_csv_header(header);
    if (!h.error.empty()) {
        errorf("line %lld: %s", as_ll(header.number), h.error.c_str());
        return false;
    }
    if (!h.unknown.empty()) {
        warnf("line %lld: columns not used: %s", as_ll(header.number), h.unknown.c_str());
    }
    source.columns = h.columns;
    if (run.failed_lines) {
        run.failed_lines->append(header.text);
        if (header.ending == 0) {
            run.failed_lines->append("\n");
        }
    }
    return true;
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
    const std::string settings =
        options.settings_file.empty() ? paths.settings_file : options.settings_file;
    UploadRun run{.paths = paths,
                  .options = options,
                  .input_fd = input,
                  .input_seekable = regular,
                  .input_size = regular ? input_stat.st_size : 0,
                  .settings_file = settings,
                  .record = ReplacementFile(paths.error_record)};
    // The outputs the operator named are opened before anything is sent.
    RunOutcome outcome = RunOutcome::failed;
    if (!options.failed_file.empty() &&
        !open_output("--failed", run.failed_lines.emplace(options.failed_file),
                     known ? &input_stat : nullptr, outcome)) {
        return outcome;
    }
    if (!options.report_file.empty() &&
        !open_output("--report", run.report.emplace(options.report_file).file(),
                     known ? &input_stat : nullptr, outcome)) {
        return outcome;
    }
    std::optional<CsvSource> csv;
    if (options.csv) {
        // The header is read before anything is sent or the settings read.
        csv.emplace(CsvSource{CsvReader(input, stop_requested, lines_before), {}, ',', {}, {}});
        if (!read_header(run, *csv)) {
            return RunOutcome::unusable_input;
        }
    }

    std::optional<SubmitSession> session;
    if (!options.check) {
        Credentials credentials = read_credentials(settings);
        if (!tell_about_credentials(credentials, settings)) {
            return RunOutcome::failed;
        }
        session.emplace(paths.api_host, paths.api_port, std::move(credentials.user),
                        std::move(credentials.password));
        session->base_url = options.server;
        session->stop = stop_requested;
        session->trace = options.verbose;
        if (options.timeout_s > 0) {
            session->receive_timeout_s = options.timeout_s;
        }
        run.session = &*session;
    }
    std::unique_ptr<ProgressLine> progress;
    if (!options.check && isatty(STDERR_FILENO) == 1) {
        progress = std::make_unique<ProgressLine>(count_lines(input));
        run.progress = progress.get();
    }

    if (csv) {
        return run_lines(run, *csv);
    }
    NodeListSource list{LineReader(input, stop_requested, lines_before), {}, {}, {}};
    return run_lines(run, list);
}
