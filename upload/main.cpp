// nodelist-upload [OPTION]... FILE: registers the devices of a node list with
// the gateway's network server, stopping at the first line that fails.
#include <cerrno>
#include <cstring>
#include <string>

#include "gateway_settings.h"
#include "messages.h"
#include "options.h"
#include "standard_streams.h"
#include "stop_signals.h"
#include "upload_paths.h"
#include "upload_run.h"

int main(int argc, char** argv) {
    set_program_name("nodelist-upload");
    guard_standard_streams();
    const ParsedOptions parsed = parse_options(argc, argv);
    switch (parsed.what) {
        case CommandLine::help:
        case CommandLine::version: {
            const std::string text =
                parsed.what == CommandLine::help
                    ? std::string(usage_text())
                    : "nodelist-upload " + std::string(gw_settings::version) + "\n";
            if (!print_text(TextStream::out, text)) {
                errorf("write error: %s", std::strerror(errno));
                return 1;
            }
            return 0;
        }
        case CommandLine::no_file:
            print_text(TextStream::err, usage_text());
            return -1;
        case CommandLine::bad_usage:
            errorf("%s", parsed.error.c_str());
            print_text(TextStream::err, usage_text());
            return 2;
        case CommandLine::run:
            break;
    }
    if (!parsed.ignored.empty()) {
        std::string names;
        for (const auto& name : parsed.ignored) {
            names += (names.empty() ? "'" : " '") + name + "'";
        }
        warnf("ignoring extra operand%s %s: only one FILE is read",
              parsed.ignored.size() == 1 ? "" : "s", names.c_str());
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
    return -1;
}
