/*
 * Turns line outcomes into JSON Lines text and hands it to an OperatorFile. add() counts each
 * record and buffers its object; flush() passes the buffer on, and finish() appends the summary
 * built from those counts before committing. The first write error is kept in error_, so add() can
 * return nothing and finish() reports it.
 */
#include "report_file.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "fd_io.h"
#include "hex_digit.h"

namespace {

constexpr std::size_t kFlushAt = 1 << 16;

const char* result_name(LineResult r) {
    switch (r) {
        case LineResult::registered:
            return "registered";
        case LineResult::refused:
            return "refused";
        case LineResult::bad:
            return "bad";
        case LineResult::unreachable:
            return "unreachable";
        case LineResult::interrupted:
            return "interrupted";
        case LineResult::not_tried:
            return "not_tried";
        case LineResult::skipped:
            return "skipped";
        case LineResult::checked:
            return "checked";
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets a
    // compiler warn about a new one left out.
    return "bad";
}

void append_string(std::string& out, const std::optional<std::string>& text) {
    if (!text) {
        out += "null";
        return;
    }
    out += '"';
    out += json_text(*text);
    out += '"';
}

}  // namespace

std::string json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each branch advances i itself, by one byte or by a whole UTF-8 sequence.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i++];
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += hex_digit_char(byte >> 4U);
            out += hex_digit_char(byte);
            ++i;
        } else if (byte < 0x80) {
            out += text[i++];
        } else if (const std::size_t n = utf8_sequence_length(text, i); n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Replaces a single byte and resumes at the next, so a broken three-byte sequence can
            // yield three replacements.
            out += "\\ufffd";
            ++i;
        }
    }
    return out;
}

std::string report_object(const LineOutcomeRecord& r) {
    std::string out = R"({"line":)" + std::to_string(r.line) + R"(,"mode":)";
    if (r.mode) {
        out += *r.mode == DeviceMode::abp ? "\"ABP\"" : "\"OTAA\"";
    } else {
        out += "null";
    }
    out += R"(,"key":)";
    append_string(out, r.key);
    out += R"(,"outcome":")";
    out += result_name(r.result);
    out += R"(","status":)";
    // A status of 0 stands for no status and is written as null, as an empty message is below.
    out += r.status != 0 ? std::to_string(r.status) : "null";
    out += R"(,"message":)";
    append_string(out, r.message.empty() ? std::nullopt : std::optional(r.message));
    out += '}';
    return out;
}

std::string report_summary(const OutcomeCounts& c) {
    return R"({"summary":{"lines":)" + std::to_string(c.lines) + R"(,"registered":)" +
           std::to_string(c.registered) + R"(,"failed":)" + std::to_string(c.failed) +
           R"(,"not_tried":)" + std::to_string(c.not_tried) + "}}";
}

int ReportFile::flush() {
    if (error_ == 0 && !pending_.empty()) {
        if (file_.append(pending_) != 0) {
            error_ = errno;
        }
    }
    // Dropped even after a failure, so the buffer cannot grow for the rest of a run whose report
    // is already lost.
    pending_.clear();
    return error_ == 0 ? 0 : -1;
}

void ReportFile::add(const LineOutcomeRecord& record) {
    counts_.add(record.result);
    pending_ += report_object(record);
    pending_ += '\n';
    // What is written through (standard output, a FIFO) gets each line as it
    // comes, for whoever watches it.
    if (file_.written_through() || pending_.size() >= kFlushAt) {
        flush();
    }
}

int ReportFile::finish() {
    pending_ += report_summary(counts_);
    pending_ += '\n';
    // A failed flush skips the commit, so an incomplete report is not put in place.
    if (flush() != 0 || file_.commit() != 0) {
        if (error_ == 0) {
            error_ = errno;
        }
        // Set again because calls made since the first failure may have changed errno.
        errno = error_;
        return -1;
    }
    return 0;
}
