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
#include "csv_source.h"
#include "error_record.h"
#include "fd_io.h"
#include "handles.h"
#include "line_reader.h"
#include "messages.h"
#include "node_line.h"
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
    std::int64_t registered = 0;
    std::int64_t failed = 0;
    ProgressLine* progress = nullptr;  // the terminal's progress line, when shown
    std::string settings_file;         // where the credentials were read
    ReplacementFile record;
    std::optional<ReplacementFile> failed_lines{};
    std::optional<ReportFile> report{};
    bool first_line = true;       // no line has been handled yet
    std::int64_t handled = 0;     // lines (or rows) from --from-line on that were handled
    bool files_in_place = false;  // put_files_in_place has run
    int record_error = 0;         // errno of a record that could not be written
    int failed_lines_error = 0;   // errno of a --failed file that could not be written
};

// What became of one line, for the loop.
enum class LineOutcome {
    done,    // registered, or good (--check)
    failed,  // failed; the run may go on past it
    stop,    // failed, and no later line can fare better: the run stops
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
    ReplacementFile& out = *run.failed_lines;
    if (input.row != nullptr) {
        out.append(input.row->text);
        return !input.row->too_long;
    }
    const PhysicalLine& line = *input.line;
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
    std::optional<DeviceMode> mode{};
    std::string_view key_field{};
    LineResult result = LineResult::bad;
    long status = 0;
    std::string what{};       // names the field and the fault, or the server's answer
    std::string hint{};       // what to look at, after the count of devices
    bool with_record = true;  // false: no block in the record
    bool stops_run = false;   // no later line can fare better
};

// A failing line: its block in the record, its text in the --failed file,
// its message on standard error and its outcome in the report. When the run
// stops here, the files are put in place before the message shows.
void fail_line(UploadRun& run, const InputLine& input, const Failure& failure) {
    const std::string_view text = input.text;
    if (!run.options.check && failure.with_record) {
        run.record.append(error_record_text(failure.form, input.number, failure.key_field, text));
    }
    const bool kept_whole = keep_failed_line(run, input);
    ++run.failed;
    const bool last = failure.stops_run || (!run.options.keep_going && !run.options.check);
    if (last) {
        put_files_in_place(run);
    }
    clear_progress(run);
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
        if (input.row != nullptr) {
            warnf("line %lld: %s holds only the first %zu bytes of the row", as_ll(input.number),
                  run.failed_lines->path().c_str(), input.row->text.size());
        } else {
            warnf(
                "line %lld: %s holds only its first %zu characters (the input cannot be read "
                "again)",
                as_ll(input.number), run.failed_lines->path().c_str(), input.line->stored);
        }
    }
    if (last) {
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

// Checks one device and, unless --check, sends it.
LineOutcome handle_device(UploadRun& run, const InputLine& input, const DeviceFields& fields,
                          const std::optional<LineFailure>& unread) {
    if (unread) {
        fail_line(run, input, failure_of(*unread));
        return LineOutcome::failed;
    }
    std::string warning;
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
    if (run.session == nullptr) {
        // --check: the same checks, without building the request.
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
    if (run.options.verbose) {
        clear_progress(run);
        const std::string path(url_path(result.url));
        for (const RequestTrace& r : result.requests) {
            errorf("POST %s: %s (%lld ms)", path.c_str(),
                   r.status_line.empty() ? "no answer" : r.status_line.c_str(), r.ms);
        }
    }
    const Failure base{.form = RecordForm::device_error,
                       .mode = fields.mode,
                       .key_field = request.key_field,
                       .result = LineResult::refused,
                       .status = result.status};
    switch (result.outcome) {
        case SubmitOutcome::accepted:
            ++run.registered;
            if (run.report) {
                report_line(run, outcome_of(input, LineResult::registered, fields.mode,
                                            request.key_field, std::move(warned), result.status));
            }
            return LineOutcome::done;
        case SubmitOutcome::refused: {
            Failure failure = base;
            failure.what = "the network server refused the device with status " +
                           std::to_string(result.status);
            if (result.status == 401) {
                failure.hint = std::string("; check ") + kUserKey + " and " + kPasswordKey +
                               " in " + run.settings_file;
            }
            fail_line(run, input, failure);
            return LineOutcome::failed;
        }
        case SubmitOutcome::unreachable: {
            // Every later line would fail the same way.
            Failure failure = base;
            failure.form = RecordForm::server_unreachable;
            failure.result = LineResult::unreachable;
            failure.status = 0;
            failure.what = "network server unreachable: " + result.error;
            failure.stops_run = true;
            fail_line(run, input, failure);
            return LineOutcome::stop;
        }
        case SubmitOutcome::not_started:
            break;
    }
    // The HTTP client could not be set up: no record.
    clear_progress(run);
    outputf("Failed to run command");
    Failure failure = base;
    failure.result = LineResult::bad;
    failure.status = 0;
    failure.what = "the HTTP client could not be set up";
    failure.with_record = false;
    failure.stops_run = true;
    fail_line(run, input, failure);
    return LineOutcome::stop;
}

// One node-list line.
LineOutcome process_line(UploadRun& run, const PhysicalLine& line) {
    // The reader leaves the line end out of the line.
    const InputLine input{line.number, line.view().substr(0, kMaxLineLength), &line};
    if (line.length > kMaxLineLength) {
        fail_line(
            run, input,
            {.what = "the line is longer than " + std::to_string(kMaxLineLength) + " characters"});
        return LineOutcome::failed;
    }
    DeviceFields fields;
    const auto failure = split_node_line(line.view(), fields);
    return handle_device(run, input, fields, failure);
}

// One CSV row, split into its fields.
LineOutcome process_row(UploadRun& run, const CsvColumns& columns, CsvRow& row) {
    const InputLine input{row.number, row.line(), nullptr, &row};
    DeviceFields fields;
    const auto failure = csv_device(columns, row, fields);
    return handle_device(run, input, fields, failure);
}

// A line that is not handled (before --from-line, or after the run stopped),
// in the report with its mode and key when it has them.
void report_unhandled(UploadRun& run, const InputLine& input, const DeviceFields& fields,
                      const std::optional<LineFailure>& unread, LineResult result) {
    const std::optional<DeviceMode> mode = unread ? unread->mode : fields.mode;
    const std::string_view key = unread ? std::string_view() : fields.key.value_or("");
    report_line(run, outcome_of(input, result, mode, key));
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

LoopEnd loop_end(ReadResult r) {
    return r == ReadResult::end_of_file   ? LoopEnd::end_of_file
           : r == ReadResult::interrupted ? LoopEnd::interrupted
                                          : LoopEnd::read_error;
}

// The lines of a node list.
struct NodeListSource {
    LineReader reader;
    PhysicalLine line;

    ReadResult read() { return reader.read(line); }
    [[nodiscard]] std::int64_t number() const { return line.number; }
    LineOutcome process(UploadRun& run) const { return process_line(run, line); }
    void report(UploadRun& run, LineResult result) {
        const InputLine input{line.number, line.view(), &line};
        DeviceFields fields;
        const auto failure = split_node_line(line.view(), fields);
        report_unhandled(run, input, fields, failure, result);
    }
};

// The rows of a CSV file after its header.
struct CsvSource {
    CsvReader reader;
    CsvColumns columns;
    char delimiter = ',';
    CsvRow row;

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
    [[nodiscard]] std::int64_t number() const { return row.number; }
    LineOutcome process(UploadRun& run) { return process_row(run, columns, row); }
    void report(UploadRun& run, LineResult result) {
        const InputLine input{row.number, row.line(), nullptr, &row};
        DeviceFields fields;
        const auto failure = csv_device(columns, row, fields);
        report_unhandled(run, input, fields, failure, result);
    }
};

// Hands every line from options.from_line on to the source's handler until
// the end of the file, a line that stops the run, or a stop signal.
template <typename Source>
LoopEnd handle_lines(UploadRun& run, Source& source) {
    const UploadOptions& options = run.options;
    while (true) {
        // A stop signal is looked at between lines: a line once begun is finished.
        if (stop_signal() != 0) {
            return LoopEnd::interrupted;
        }
        if (const ReadResult r = source.read(); r != ReadResult::line) {
            return loop_end(r);
        }
        if (source.number() >= options.from_line) {
            ++run.handled;
            const LineOutcome outcome = source.process(run);
            run.first_line = false;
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

// The lines after a stop, into the report as not tried. A stop signal ends
// this too, unless the run stopped for one (`interrupted`): then a regular
// file is read to its end.
template <typename Source>
void report_rest(UploadRun& run, Source& source, bool interrupted = false) {
    while ((interrupted || stop_signal() == 0) && source.read() == ReadResult::line) {
        source.report(run, source.number() >= run.options.from_line ? LineResult::not_tried
                                                                    : LineResult::skipped);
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
    } else if (options.keep_going) {
        errorf("%lld %s registered, %lld %s failed", as_ll(run.registered),
               plural(run.registered, "device", "devices"), as_ll(run.failed),
               plural(run.failed, "line", "lines"));
    }
}

// True (with a message) when `file`, an output of `option`, is the node list
// itself, which putting that output in place would replace.
bool output_is_the_input(const char* option, const std::string& file, const struct stat& input) {
    struct stat st {};
    if (file.empty() || file == "-" || ::stat(file.c_str(), &st) != 0 ||
        st.st_dev != input.st_dev || st.st_ino != input.st_ino) {
        return false;
    }
    errorf("%s %s is the node list itself: it would be replaced", option, file.c_str());
    return true;
}

// Puts the report in place, saying so when it cannot be written.
void finish_report(UploadRun& run) {
    if (run.report && run.report->finish() != 0) {
        errorf("cannot write the report %s: %s", run.report->path().c_str(), std::strerror(errno));
    }
}

// The loop over the source's lines and the end of the run.
template <typename Source>
RunOutcome run_lines(UploadRun& run, Source& source) {
    const LoopEnd end = handle_lines(run, source);
    clear_progress(run);
    if (end == LoopEnd::interrupted) {
        // Nothing is put in place: the record and the list would hold only a
        // part. The report says what became of each line so far and of the
        // rest, where the file can still be read to its end.
        const std::int64_t at = source.reader.lines_read() + 1;
        if (run.report) {
            if (run.input_seekable) {
                report_rest(run, source, true);
            }
            finish_report(run);
        }
        errorf("interrupted at line %lld (%lld %s registered)", as_ll(at), as_ll(run.registered),
               plural(run.registered, "device", "devices"));
        return RunOutcome::interrupted;
    }
    if (end == LoopEnd::read_error) {
        perrorf("Error reading file", source.reader.error());
    }
    put_files_in_place(run);
    report_file_errors(run);
    if (end == LoopEnd::stopped && run.report) {
        report_rest(run, source);
    }
    finish_report(run);
    if (end == LoopEnd::read_error) {
        return RunOutcome::failed;
    }
    report_end(run, source.reader.lines_read(), end == LoopEnd::stopped);
    return run.failed == 0 ? RunOutcome::all_through : RunOutcome::failed;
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
    if (regular && (output_is_the_input("--failed", options.failed_file, input_stat) ||
                    output_is_the_input("--report", options.report_file, input_stat))) {
        return RunOutcome::failed;
    }

    const std::string settings =
        options.settings_file.empty() ? paths.settings_file : options.settings_file;
    std::optional<CsvSource> csv;
    UploadRun run{.paths = paths,
                  .options = options,
                  .input_fd = input,
                  .input_seekable = regular,
                  .settings_file = settings,
                  .record = ReplacementFile(paths.error_record)};
    if (!options.failed_file.empty()) {
        run.failed_lines.emplace(options.failed_file);
    }
    if (options.csv) {
        // The header is read before anything is sent or the settings read.
        csv.emplace(CsvSource{CsvReader(input, stop_requested), {}, ',', {}});
        if (!read_header(run, *csv)) {
            return RunOutcome::unusable_input;
        }
    }
    if (!options.report_file.empty()) {
        run.report.emplace(options.report_file);
    }

    std::optional<SubmitSession> session;
    if (!options.check) {
        Credentials credentials = read_credentials(settings);
        warn_about_credentials(credentials, settings);
        session.emplace(paths.api_host, paths.api_port, std::move(credentials.user),
                        std::move(credentials.password));
        session->base_url = options.server;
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
    NodeListSource list{LineReader(input, stop_requested), {}};
    return run_lines(run, list);
}
