// nodelist-upload [OPTION]... FILE: registers the devices of a node list with
// the gateway's network server, stopping at the first line that fails.
#include <string>

#include "command_line.h"
#include "gateway_settings.h"
#include "messages.h"
#include "standard_streams.h"
#include "stop_signals.h"
#include "upload_options.h"
#include "upload_paths.h"
#include "upload_run.h"

int main(int argc, char** argv) {
    set_program_name("nodelist-upload");
    guard_standard_streams();
    const ParsedOptions parsed = parse_options(argc, argv);
    // A status here means the command line alone settled the matter and the run ends; an empty
    // result lets the upload go ahead.
    if (const auto status = answer_command_line(parsed.action, parsed.error,
                                                {.help = usage_text(),
                                                 .version = gw_settings::version,
                                                 .missing_operand_status = -1})) {
        return *status;
    }
    if (const auto& ignored = parsed.options.ignored; !ignored.empty()) {
        std::string names;
        for (const auto& name : ignored) {
            // Quotes each operand and puts a space before all but the first, so b and c give 'b'
            // 'c'.
            names += (names.empty() ? "'" : " '") + name + "'";
        }
        // The operands go in as an argument, not as part of the format, so a percent sign in one
        // is printed as it stands.
        warnf("ignoring extra operand%s %s: only one FILE is read", ignored.size() == 1 ? "" : "s",
              names.c_str());
    }
    catch_stop_signals();
    switch (run_upload(default_upload_paths(), parsed.options)) {
        case RunOutcome::all_through:
            return 0;
        case RunOutcome::interrupted:
            end_by_signal(stop_signal());
        case RunOutcome::bad_value:
            return 2;
        case RunOutcome::failed:
            break;
    }
    // The parent process sees only the low eight bits, so -1 arrives as 255, the same as for a
    // missing operand and distinct from the 2 above.
    return -1;
}
