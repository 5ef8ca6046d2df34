/*
 * Builds the text of one error record: a message line chosen by the form of the failure, the input
 * line as given, and a blank line that closes the record.
 */
#include "error_record.h"

namespace {

std::string message_line(RecordForm form, std::int64_t line_number, std::string_view key_field) {
    const std::string line = "Error : Line " + std::to_string(line_number) + " - ";
    const std::string device = "Devaddr " + std::string(key_field);
    switch (form) {
        case RecordForm::format_error:
            // Leaves out the key, which may be empty for this form.
            return line + "format error";
        case RecordForm::device_error:
            return line + device + " format error or network server node list is full";
        case RecordForm::server_unreachable:
            return line + device + " not registered, network server unreachable";
    }
    // Reached only by a value that is none of the listed forms.
    return line + "format error";
}

}  // namespace

std::string error_record_text(RecordForm form, std::int64_t line_number, std::string_view key_field,
                              std::string_view line_text) {
    std::string text = message_line(form, line_number, key_field);
    text += '\n';
    text += line_text;
    text += "\n\n";
    return text;
}
