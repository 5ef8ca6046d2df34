// The --report output: JSON Lines, one object per line of the input in order,
// then one summary object. Key material never enters it: a line's object
// holds its number, mode, DevAddr or DevEUI, outcome, status and message.
#pragma once

#include <string>
#include <string_view>

#include "line_outcome.h"
#include "operator_file.h"

/// One line's object, without the newline:
/// {"line":N,"mode":"ABP"|"OTAA"|null,"key":"..."|null,"outcome":"...",
///  "status":N|null,"message":"..."|null}.
std::string report_object(const LineOutcomeRecord& record);

/// The closing object, without the newline:
/// {"summary":{"lines":N,"registered":K,"failed":M,"not_tried":U}}.
std::string report_summary(const OutcomeCounts& counts);

/// Text as the inside of a JSON string that is valid UTF-8 whatever `text`
/// holds: '"', '\' and control characters escaped, a byte that is not part
/// of a UTF-8 character written as U+FFFD.
std::string json_text(std::string_view text);

/// The report of one run, written to `path` by the rules of OperatorFile
/// (open it through file() first): a file is put in place by finish(); "-"
/// (standard output), a FIFO or a device gets each line as it comes.
class ReportFile {
public:
    explicit ReportFile(std::string path) : file_(std::move(path)) {}

    /// The file, to be opened (OperatorFile::open) before the first add.
    OperatorFile& file() { return file_; }

    /// Adds one line's object.
    void add(const LineOutcomeRecord& record);

    /// Adds the summary and puts the file in place. 0, or -1 with errno set.
    int finish();

    [[nodiscard]] const std::string& path() const { return file_.path(); }
    /// The counts of the objects added so far.
    [[nodiscard]] const OutcomeCounts& counts() const { return counts_; }

private:
    int flush();

    OperatorFile file_;
    std::string pending_;
    OutcomeCounts counts_;
    int error_ = 0;
};
