// Every word station-id-sync says: the modules below return outcomes, the
// errno and the path concerned, and these functions tell them to the user.
// Errors and warnings go to standard error ("station-id-sync: ..."); the EUI
// and the lines of --dry-run and --check go to standard output, and the first
// of those that cannot be written gets one line on standard error.
#pragma once

#include <string>

#include "defaults_update.h"
#include "eui.h"
#include "gateway_db.h"
#include "idsync_paths.h"

/// Why the derivation used no boot-environment address, or no address at all:
/// one line on stderr for each source that was there but could not be used.
/// Nothing when the EUI came from the boot environment, or from the interface
/// because the printer or its settings file is absent.
void tell_eui_problems(const IdsyncPaths& paths, const EuiResult& eui);

/// "mac = <EUI>" on stdout.
void tell_eui(const char* text);

/// What a sync could not store: one line on stderr for the defaults file (a
/// warning when it was stored but its folder not flushed) and one for the
/// gateway table; nothing for what was stored or already held the EUI.
void tell_store(const IdsyncPaths& paths, const char* text, const DefaultsResult& defaults,
                const TableResult& table);

/// The lines of --dry-run after the EUI: where the address came from, and for
/// the defaults file and the table what they hold and whether a sync would
/// change them, or why they cannot be read.
void tell_dry_run(const IdsyncPaths& paths, const char* text, EuiSource source,
                  const DefaultsLook& defaults, const TableLook& table);

/// The lines of --check: one for each place that does not hold `text`.
void tell_differences(const IdsyncPaths& paths, const char* text, const DefaultsLook& defaults,
                      const TableLook& table);

/// Why the defaults file stopped an update or a look, as said after
/// "<defaults path>: not stored: " (or ": " for a look): "there is no such
/// file", "cannot open /opt/lora/etc: Permission denied", ...
std::string defaults_problem_text(const std::string& defaults_file, const char* text,
                                  const DefaultsProblem& problem);

/// Why the gateway table is not written, naming the file concerned:
/// "/opt/.../gateways.DCD: it is a symbolic link", ...
std::string table_problem_text(TableOutcome outcome, const std::string& path, int error,
                               size_t size, unsigned long links = 0);
