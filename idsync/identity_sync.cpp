#include "identity_sync.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "defaults_update.h"
#include "error_text.h"
#include "eui.h"
#include "fd_io.h"
#include "gateway_db.h"
#include "gateway_settings.h"
#include "hex_digit.h"
#include "messages.h"

namespace {

// Lines on stdout, one write each. stdout may be closed or a pipe nobody
// reads (SIGPIPE is ignored): the first failure gets one line on stderr, the
// later ones none, and the run goes on either way.
class StdoutLines {
public:
    void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[1024];
        va_list args;
        va_start(args, format);
        const int length = std::vsnprintf(line, sizeof line - 1, format, args);
        va_end(args);
        if (length < 0) {
            return;
        }
        const size_t size = std::min(static_cast<size_t>(length), sizeof line - 2);
        line[size] = '\n';
        if (!write_all(STDOUT_FILENO, std::string_view(line, size + 1)) && !failed_) {
            failed_ = true;
            errorf("standard output cannot be written: %s", std::strerror(errno));
        }
    }

private:
    bool failed_ = false;
};

// Why the table cannot be (or was not) written, naming the file concerned.
std::string table_problem(const TableResult& table) {
    const std::string& path = table.path;
    switch (table.outcome) {
        case TableOutcome::written:
        case TableOutcome::unchanged:
            return "";
        case TableOutcome::no_card:
            return "the storage card is not mounted and " + path + " does not exist";
        case TableOutcome::settings_refused:
            return table.error != 0 ? with_errno(path, table.error)
                                    : path + ": it is not a regular file";
        case TableOutcome::path_too_long:
            return "its path " + path + " is longer than " +
                   std::to_string(gw_settings::table_path_size - 1) + " characters";
        case TableOutcome::bad_text:
            return path + ": the EUI is not 16 hex digits";
        case TableOutcome::open_failed:
            return with_errno(path, table.error);
        case TableOutcome::symlink:
            return path + ": it is a symbolic link";
        case TableOutcome::not_regular:
            return path + ": it is not a regular file";
        case TableOutcome::read_failed:
            return with_errno(path + ": reading it failed", table.error);
        case TableOutcome::short_file:
            return path + ": it holds only " + std::to_string(table.size) +
                   " bytes, none at the identifier's offset 117";
        case TableOutcome::write_failed:
            return with_errno(path + ": the write failed", table.error);
        case TableOutcome::sync_failed:
            return with_errno(path + ": flushing it to disk failed", table.error);
        case TableOutcome::close_failed:
            return with_errno(path + ": closing it failed", table.error);
    }
    return path;
}

// "LORA_LRWGW_ID=A, LORA_LRWGW_ID=B", or "no LORA_LRWGW_ID".
std::string ids_text(const DefaultsLook& look) {
    if (look.ids.empty()) {
        return "no LORA_LRWGW_ID";
    }
    std::string text;
    for (const std::string& id : look.ids) {
        text += (text.empty() ? "LORA_LRWGW_ID=" : ", LORA_LRWGW_ID=") + id;
    }
    return text;
}

bool defaults_hold(const DefaultsLook& look, const char* text) {
    return look.ids.size() == 1 && look.ids.front() == text;
}

void store(const IdsyncPaths& paths, const char* text) {
    const DefaultsResult defaults = update_defaults_id(paths, text);
    if (defaults.outcome == DefaultsOutcome::updated_unsynced) {
        warnf("%s", defaults.reason.c_str());
    } else if (defaults.outcome != DefaultsOutcome::updated &&
               defaults.outcome != DefaultsOutcome::unchanged) {
        errorf("%s", defaults.reason.c_str());
    }
    const TableResult table = patch_gateway_db(paths, text);
    if (table.outcome != TableOutcome::written && table.outcome != TableOutcome::unchanged) {
        errorf("the gateway table is not written: %s", table_problem(table).c_str());
    }
}

void report_dry_run(const IdsyncPaths& paths, const char* text, EuiSource source,
                    StdoutLines& out) {
    if (source == EuiSource::boot_env) {
        out.print("address: boot environment (%s)", paths.fw_printenv.c_str());
    } else {
        out.print("address: %s", paths.eth_interface.c_str());
    }

    const DefaultsLook defaults = look_defaults_id(paths);
    if (defaults.state != DefaultsOutcome::unchanged) {
        out.print("defaults: %s", defaults.reason.c_str());
    } else {
        out.print("defaults: %s: %s: %s", paths.defaults_file.c_str(), ids_text(defaults).c_str(),
                  defaults_hold(defaults, text) ? "unchanged" : "would change");
    }

    const TableResult table = look_gateway_db(paths, text);
    if (table.outcome == TableOutcome::unchanged || table.outcome == TableOutcome::written) {
        out.print("table: %s: %s: %s", table.path.c_str(),
                  hex_text(table.id, HexCase::upper).c_str(),
                  table.outcome == TableOutcome::unchanged ? "unchanged" : "would change");
    } else if (!table.id.empty()) {
        out.print("table: %s: %s: would change, but it cannot be written: %s", table.path.c_str(),
                  hex_text(table.id, HexCase::upper).c_str(), std::strerror(table.error));
    } else {
        out.print("table: %s", table_problem(table).c_str());
    }
}

SyncOutcome report_differences(const IdsyncPaths& paths, const char* text, StdoutLines& out) {
    bool differs = false;
    const DefaultsLook defaults = look_defaults_id(paths);
    if (defaults.state != DefaultsOutcome::unchanged) {
        out.print("defaults: %s", defaults.reason.c_str());
        differs = true;
    } else if (!defaults_hold(defaults, text)) {
        out.print("defaults: %s: holds %s, not LORA_LRWGW_ID=%s", paths.defaults_file.c_str(),
                  ids_text(defaults).c_str(), text);
        differs = true;
    }

    const TableResult table = look_gateway_db(paths, text);
    if (table.outcome != TableOutcome::unchanged) {
        if (!table.id.empty()) {
            out.print("table: %s: holds %s, not %s", table.path.c_str(),
                      hex_text(table.id, HexCase::upper).c_str(), text);
        } else {
            out.print("table: %s", table_problem(table).c_str());
        }
        differs = true;
    }
    return differs ? SyncOutcome::differs : SyncOutcome::in_step;
}

}  // namespace

SyncOutcome sync_gateway_identity(const IdsyncPaths& paths, SyncMode mode) {
    char text[kEuiTextSize] = {};
    const EuiSource source = derive_gateway_eui(paths, text);
    if (source == EuiSource::none) {
        return SyncOutcome::no_eui;
    }
    StdoutLines out;
    if (mode == SyncMode::check) {
        return report_differences(paths, text, out);
    }
    out.print("mac = %s", text);
    if (mode == SyncMode::dry_run) {
        report_dry_run(paths, text, source, out);
    } else {
        store(paths, text);
    }
    return SyncOutcome::in_step;
}
