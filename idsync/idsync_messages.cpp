/*
 * Puts the results of deriving, looking at and storing the EUI into words and prints them. The two
 * problem_text functions only build a phrase for a cause; the tell functions choose which phrases
 * are printed and where. What a run finds or would do goes through say to standard output, while
 * failures go out through errorf and warnf. The switches have no default, and the two text
 * functions fall back to the bare path after theirs. The one state kept between calls is the flag
 * in say.
 */
#include "idsync_messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "error_text.h"
#include "gateway_settings.h"
#include "hex_digit.h"
#include "messages.h"

namespace {

std::string hex(const std::string& bytes) {
    return hex_text(bytes, HexCase::upper);
}

// `what`, then ": " and the system's text for `error` when there is one.
std::string with_error(const std::string& what, int error) {
    // An error of 0 means that no system call failed; its system text would be something like
    // "Success" and would contradict the message.
    return error != 0 ? with_errno(what, error) : what;
}

// One line on stdout. stdout may be closed or a pipe nobody reads (SIGPIPE is
// ignored): the first failure gets one line on stderr, the later ones none,
// and the run goes on either way.
void say(const std::string& line) {
    // Static, so it holds for the rest of the process, across the different tell functions.
    static bool failed = false;
    // The line is passed as an argument and not as the format, because paths and stored values in
    // it may contain a percent sign. The output is tried first, so later lines are still attempted
    // after a failure.
    if (!outputf("%s", line.c_str()) && !failed) {
        failed = true;
        // errno is still the one left by outputf; a call placed between the two could overwrite
        // it.
        errorf("standard output cannot be written: %s", std::strerror(errno));
    }
}

// "5 s", or "250 ms" for a limit that is not a whole number of seconds.
std::string duration_text(int ms) {
    // 5000 gives "5 s", 250 gives "250 ms" and 1500 gives "1500 ms", so nothing is rounded.
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Prints at most one line, on why the boot environment's printer gave no usable address.
// tell_eui_problems calls it only when fw_env is available.
void tell_boot_env(const IdsyncPaths& paths, const EuiResult& eui) {
    const BootEnvResult& boot = eui.boot_env;
    const char* tool = paths.fw_printenv.c_str();
    switch (boot.outcome) {
        case BootEnvOutcome::address:
        case BootEnvOutcome::no_address:
            // The printer ran, but only its own stderr (a corrupted
            // environment) or nothing at all said why it gave no address.
            if (eui.source != EuiSource::boot_env) {
                // Also reached for the outcome `address`, when the EUI was nevertheless not taken
                // from the boot environment. When it was, there is nothing to tell.
                errorf("no usable ethaddr from %s; the address of %s is used", tool,
                       paths.eth_interface.c_str());
            }
            return;
        case BootEnvOutcome::symlink:
            errorf("%s is not run: it is a symbolic link", tool);
            return;
        case BootEnvOutcome::cannot_open:
            errorf("%s is not run: %s", tool, std::strerror(boot.error));
            return;
        case BootEnvOutcome::not_regular:
            errorf("%s is not run: it is not a regular file", tool);
            return;
        case BootEnvOutcome::foreign_owner:
            // The second uid is the one this process runs as, since a tool owned by that user is
            // accepted as well as one owned by root.
            errorf("%s is not run: it is owned by uid %u, not by root or uid %u", tool, boot.owner,
                   static_cast<unsigned>(::geteuid()));
            return;
        case BootEnvOutcome::writable:
            errorf("%s is not run: it is writable by its group or by others", tool);
            return;
        case BootEnvOutcome::hard_links:
            errorf("%s is not run: it has %ju hard links", tool, boot.links);
            return;
        case BootEnvOutcome::no_proc:
            errorf(
                "%s could not be started: /proc is needed, and it is not mounted (the checked "
                "file is started through /proc/self/fd)",
                tool);
            return;
        case BootEnvOutcome::not_started:
            errorf("%s could not be started: %s", tool, std::strerror(boot.error));
            return;
        case BootEnvOutcome::not_executed:
            // Status 127 is the customary sign that a program could not be executed. There is no
            // errno to show, unlike in the case before.
            errorf("%s could not be started: it exited with status 127 and printed nothing", tool);
            return;
        case BootEnvOutcome::timed_out:
            // The limit comes from the paths structure, as the one the run was given; it is not
            // taken from the result.
            errorf("%s did not finish within %s; it was stopped", tool,
                   duration_text(paths.fw_printenv_timeout_ms).c_str());
            return;
        case BootEnvOutcome::read_failed:
            errorf("%s: its output could not be read: %s; it was stopped", tool,
                   std::strerror(boot.error));
            return;
    }
}

// Prints at most one line. An address that was found, or an interface that was not asked, is no
// problem and gives none.
void tell_interface(const IdsyncPaths& paths, const EuiResult& eui) {
    const char* interface = paths.eth_interface.c_str();
    switch (eui.interface) {
        case InterfaceOutcome::address:
        case InterfaceOutcome::not_asked:
            return;
        case InterfaceOutcome::unreadable:
            // interface_error is used here and for kind_unreadable, where a read failed; the other
            // cases are about what was read and have no system error to name.
            errorf("no hardware address (%s: %s); the gateway identifier is left unchanged",
                   interface, std::strerror(eui.interface_error));
            return;
        case InterfaceOutcome::all_zero:
            errorf(
                "the hardware address of %s is all zeros; the gateway identifier is left "
                "unchanged",
                interface);
            return;
        case InterfaceOutcome::random:
            errorf(
                "the hardware address of %s was made up at random by the kernel and changes at "
                "every boot; the gateway identifier is left unchanged",
                interface);
            return;
        case InterfaceOutcome::kind_not_a_number:
            // The attribute was read but held no number, so the message names the file and leaves
            // out a system error.
            errorf(
                "whether the kernel made up the hardware address of %s at random cannot be read "
                "(%s/%s/addr_assign_type holds no number); the gateway identifier is left "
                "unchanged",
                interface, paths.sysfs_net_dir.c_str(), interface);
            return;
        case InterfaceOutcome::kind_unreadable:
            errorf(
                "whether the kernel made up the hardware address of %s at random cannot be read "
                "(%s/%s/addr_assign_type: %s); the gateway identifier is left unchanged",
                interface, paths.sysfs_net_dir.c_str(), interface,
                std::strerror(eui.interface_error));
            return;
    }
}

// `value` as it may be printed on a terminal: control characters as \xHH and
// the backslash doubled, everything else as it stands.
std::string printable(const std::string& value) {
    std::string text;
    for (const char c : value) {
        // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, count
        // as below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. An escape byte 0x1B
        // becomes the four characters \x1B, which with the closing NUL fill the five-byte buffer
        // exactly.
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else if (c == '\\') {
            // Doubling keeps the text unambiguous: a value that really contains the characters
            // \x1B prints as \\x1B and differs from an escaped control byte.
            text += "\\\\";
        } else {
            text += c;
        }
    }
    return text;
}

// "LORA_LRWGW_ID=A, LORA_LRWGW_ID=B", or "no LORA_LRWGW_ID".
std::string ids_text(const DefaultsLook& look) {
    // An empty list means that the key is absent. A key with an empty value is an entry of its own
    // and prints as "LORA_LRWGW_ID=".
    if (look.ids.empty()) {
        return "no LORA_LRWGW_ID";
    }
    std::string text;
    for (const std::string& id : look.ids) {
        // The text is empty only on the first pass, because the key name is added even for an
        // empty value; so an empty first value does not lose the comma before the second.
        text += (text.empty() ? "LORA_LRWGW_ID=" : ", LORA_LRWGW_ID=") + printable(id);
    }
    return text;
}

std::string look_problem_text(const IdsyncPaths& paths, const char* text,
                              const DefaultsLook& look) {
    // The path goes in front because the phrase that follows mostly calls the file "it".
    return paths.defaults_file + ": " +
           defaults_problem_text(paths.defaults_file, text, look.problem);
}

std::string table_look_problem_text(const TableLook& table) {
    // No path is put in front: the phrase for each refusal already contains it.
    return table_problem_text(table.refusal, table.path, table.error, table.size, table.links);
}

}  // namespace

// Returns a phrase to follow the name of the defaults file. `text` is used for value_refused
// alone, and may be null. `problem.path` may be the defaults file, a file its links lead to, or a
// folder, depending on the cause.
std::string defaults_problem_text(const std::string& defaults_file, const char* text,
                                  const DefaultsProblem& problem) {
    // With a defaults file /a that links to /b, a failed open of /b reads "cannot open /b", and
    // one of /a itself reads "cannot open it".
    const std::string& path = problem.path;
    // The defaults file as given is "it"; a file its links lead to is named.
    const std::string named = path == defaults_file ? "it" : path;
    switch (problem.cause) {
        case DefaultsCause::none:
            // tell_store asks for the phrase before it looks at the outcome, so having no problem
            // must give a text too.
            return "";
        case DefaultsCause::no_text:
            return "there is no identity to store";
        case DefaultsCause::no_file:
            return path == defaults_file ? "there is no such file"
                                         : "its link leads to " + path + ", which does not exist";
        case DefaultsCause::not_regular:
            return path == defaults_file
                       ? "it is not a regular file"
                       : "its link leads to " + path + ", which is not a regular file";
        case DefaultsCause::no_folder:
            return "there is no folder " + path;
        case DefaultsCause::not_folder:
            return path + " is not a folder";
        case DefaultsCause::too_many_links:
            return "more than 8 symbolic links lead to it";
        case DefaultsCause::busy:
            return "another run holds the lock on its folder " + path +
                   " for more than 2 s; it is left alone";
        case DefaultsCause::too_large:
            // Both numbers come with the problem, so the limit is not repeated here.
            return "it holds " + std::to_string(problem.size) + " bytes, more than the " +
                   std::to_string(problem.limit) + " allowed";
        case DefaultsCause::no_proc:
            return "/proc is needed, and it is not mounted (the configuration-table library "
                   "reaches the file through /proc/self/fd)";
        case DefaultsCause::memory_file:
            return with_error(
                "the configuration-table library cannot save it into a memory file "
                "to be read back",
                problem.error);
        case DefaultsCause::damaged_line:
            return "its line " + std::to_string(problem.line) +
                   " holds LORA_LRWGW_ID and a NUL byte: the configuration-table library cannot "
                   "replace it, and a reader would still find the old value there";
        case DefaultsCause::cannot_read_path:
            return with_error("cannot read " + named, problem.error);
        case DefaultsCause::cannot_look_at:
            return with_error("cannot look at " + named, problem.error);
        case DefaultsCause::unsafe_folder: {
            // The longest text for 32-bit values has 11 octal digits and 10 decimal ones, 37
            // characters in all, so it is not cut. Mode 0777 and owner 1000 give " (mode 0777,
            // owner 1000)".
            char detail[64];
            (void)std::snprintf(detail, sizeof detail, " (mode %04o, owner %u)", problem.mode,
                                problem.owner);
            return "the folder " + path + " could be written by other users" + detail;
        }
        case DefaultsCause::cannot_read_link:
            return with_error("cannot read the link " + path, problem.error);
        case DefaultsCause::cannot_open:
            return with_error("cannot open " + named, problem.error);
        case DefaultsCause::table_unreadable:
            return "the configuration-table library could not read it";
        case DefaultsCause::value_refused:
            // A null pointer must not reach the std::string constructor, where it is undefined
            // behaviour.
            return "\"" + std::string(text != nullptr ? text : "") +
                   "\" cannot be written as its value";
        case DefaultsCause::cannot_create:
            return with_error("cannot create " + path, problem.error);
        case DefaultsCause::cannot_write:
            return with_error("cannot write " + path, problem.error);
        case DefaultsCause::cannot_chown:
            return with_error("cannot give " + path + " the owner and group of the file",
                              problem.error);
        case DefaultsCause::cannot_chmod:
            return with_error("cannot give " + path + " the mode of the file", problem.error);
        case DefaultsCause::cannot_copy_acl:
            return with_error("cannot give " + path + " the access ACL of the file", problem.error);
        case DefaultsCause::cannot_flush:
            return with_error("cannot flush " + path + " to disk", problem.error);
        case DefaultsCause::cannot_close:
            return with_error("cannot close " + path, problem.error);
        case DefaultsCause::cannot_rename:
            // The one cause with two paths: `path` is the file being renamed and `onto` the name
            // it should take.
            return with_error("cannot rename " + path + " onto " + problem.onto, problem.error);
        case DefaultsCause::folder_unflushed:
            // This one goes with a file that has been stored, and tell_store puts "stored, but"
            // before it. The warning is added after with_error so that it follows the system's
            // text.
            return with_error("flushing its folder " + path + " to disk failed", problem.error) +
                   "; a power cut may bring the old file back";
    }
    // Reached only by a value that is none of the causes above, since each of those returns.
    return path;
}

// Takes the single values and not a structure, so that it serves both TableResult and TableLook.
// `size` matters only for short_file and `links` only for hard_linked.
std::string table_problem_text(TableOutcome outcome, const std::string& path, int error,
                               size_t size, unsigned long links) {
    switch (outcome) {
        case TableOutcome::written:
        case TableOutcome::unchanged:
            return "";
        case TableOutcome::no_card:
            return "the storage card is not mounted and " + path + " does not exist";
        case TableOutcome::settings_refused:
            // An error of 0 tells the two reasons apart: no call failed, and the file was refused
            // for its kind.
            return error != 0 ? with_error(path, error) : path + ": it is not a regular file";
        case TableOutcome::no_proc:
            return path +
                   " cannot be read: /proc is needed, and it is not mounted (the settings "
                   "lookup reaches the file through /proc/self/fd)";
        case TableOutcome::path_too_long:
            return "its path " + path + " is longer than " +
                   std::to_string(gw_settings::table_path_size - 1) + " characters";
        case TableOutcome::bad_text:
            return path + ": the EUI is not 16 hex digits";
        case TableOutcome::open_failed:
            return with_error(path, error);
        case TableOutcome::symlink:
            return path + ": it is a symbolic link";
        case TableOutcome::not_folder:
            return path + ": it is not a folder";
        case TableOutcome::not_regular:
            return path + ": it is not a regular file";
        case TableOutcome::hard_linked:
            return path + ": it has " + std::to_string(links) +
                   " hard links, and a write would reach them all";
        case TableOutcome::replaced:
            return path + ": it was replaced while it was read";
        case TableOutcome::read_failed:
            return with_error(path + ": reading it failed", error);
        case TableOutcome::short_file:
            return path + ": it holds only " + std::to_string(size) +
                   " bytes, none at the identifier's offset 117";
        case TableOutcome::write_failed:
            return with_error(path + ": the write failed", error);
        case TableOutcome::sync_failed:
            return with_error(path + ": flushing it to disk failed", error);
        case TableOutcome::close_failed:
            return with_error(path + ": closing it failed", error);
    }
    return path;
}

void tell_eui_problems(const IdsyncPaths& paths, const EuiResult& eui) {
    switch (eui.fw_env.outcome) {
        case FwEnvOutcome::unreadable:
            errorf("%s cannot be looked at: %s", eui.fw_env.path.c_str(),
                   std::strerror(eui.fw_env.error));
            break;
        case FwEnvOutcome::available:
            tell_boot_env(paths, eui);
            break;
        case FwEnvOutcome::absent:
            break;
    }
    tell_interface(paths, eui);
}

void tell_eui(const char* text) {
    say("mac = " + std::string(text));
}

void tell_store(const IdsyncPaths& paths, const char* text, const DefaultsResult& defaults,
                const TableResult& table) {
    const std::string why = defaults_problem_text(paths.defaults_file, text, defaults.problem);
    bool stored = true;
    switch (defaults.outcome) {
        case DefaultsOutcome::updated:
        case DefaultsOutcome::unchanged:
            break;
        case DefaultsOutcome::updated_unsynced:
            warnf("%s: stored, but %s", paths.defaults_file.c_str(), why.c_str());
            break;
        case DefaultsOutcome::missing:
        case DefaultsOutcome::refused:
        case DefaultsOutcome::busy:
        case DefaultsOutcome::failed:
            errorf("%s: not stored: %s", paths.defaults_file.c_str(), why.c_str());
            stored = false;
            break;
    }
    if ((defaults.outcome == DefaultsOutcome::updated ||
         defaults.outcome == DefaultsOutcome::updated_unsynced) &&
        defaults.links > 1) {
        warnf("%s had %lu hard links: its other names still lead to the old content",
              paths.defaults_file.c_str(), defaults.links);
    }
    if (table.outcome != TableOutcome::written && table.outcome != TableOutcome::unchanged) {
        errorf("the gateway table is not written: %s",
               table_problem_text(table.outcome, table.path, table.error, table.size, table.links)
                   .c_str());
        stored = false;
    }
    // A run by hand without root meets "Permission denied" at every place.
    if (!stored && ::geteuid() != 0) {
        errorf(
            "this run as uid %u could not store the EUI everywhere; the program is normally "
            "run as root (at boot)",
            static_cast<unsigned>(::geteuid()));
    }
}

void tell_dry_run(const IdsyncPaths& paths, const char* text, EuiSource source,
                  const DefaultsLook& defaults, const TableLook& table) {
    if (source == EuiSource::boot_env) {
        say("address: boot environment (" + paths.fw_printenv + ")");
    } else {
        say("address: " + paths.eth_interface);
    }

    if (defaults.outcome != DefaultsLookOutcome::read) {
        say("defaults: " + look_problem_text(paths, text, defaults));
    } else if (holds_only_id(defaults, text)) {
        say("defaults: " + paths.defaults_file + ": " + ids_text(defaults) + ": unchanged");
    } else if (defaults.write_error != 0) {
        say("defaults: " + paths.defaults_file + ": " + ids_text(defaults) +
            ": would change, but it cannot be written: " + std::strerror(defaults.write_error));
    } else {
        say("defaults: " + paths.defaults_file + ": " + ids_text(defaults) + ": would change");
    }

    switch (table.outcome) {
        case TableLookOutcome::holds:
            say("table: " + table.path + ": " + hex(table.id) + ": unchanged");
            break;
        case TableLookOutcome::would_write:
            say("table: " + table.path + ": " + hex(table.id) + ": would change");
            break;
        case TableLookOutcome::cannot_write:
            say("table: " + table.path + ": " + hex(table.id) +
                ": would change, but it cannot be written: " + std::strerror(table.error));
            break;
        case TableLookOutcome::not_read:
            say("table: " + table_look_problem_text(table));
            break;
    }
}

void tell_differences(const IdsyncPaths& paths, const char* text, const DefaultsLook& defaults,
                      const TableLook& table) {
    if (defaults.outcome != DefaultsLookOutcome::read) {
        say("defaults: " + look_problem_text(paths, text, defaults));
    } else if (!holds_only_id(defaults, text)) {
        say("defaults: " + paths.defaults_file + ": holds " + ids_text(defaults) +
            ", not LORA_LRWGW_ID=" + text);
    }

    switch (table.outcome) {
        case TableLookOutcome::holds:
            break;
        case TableLookOutcome::would_write:
        case TableLookOutcome::cannot_write:
            say("table: " + table.path + ": holds " + hex(table.id) + ", not " + text);
            break;
        case TableLookOutcome::not_read:
            say("table: " + table_look_problem_text(table));
            break;
    }
}
