// Storing the gateway EUI in the defaults file, and looking at what it holds.
#pragma once

#include <string>
#include <vector>

#include "idsync_paths.h"

/// What became of one update of LORA_LRWGW_ID in the defaults file.
enum class DefaultsOutcome {
    updated,    ///< the file now holds the key once, with the text (rewritten, flushed, renamed)
    unchanged,  ///< it already held exactly one LORA_LRWGW_ID equal to the text: nothing written
    missing,    ///< there is no defaults file: nothing created
    refused,    ///< not a regular file (a FIFO, a folder...), or its folder is unsafe: nothing
                ///< written
    busy,       ///< another run held the folder's lock for more than 2 s: nothing written
    failed,     ///< it could not be read, or the new file could not be written, synced or
                ///< renamed; the old file stays
    /// As updated, but the folder could not be flushed to disk after the
    /// rename: a power cut may still bring the old file back.
    updated_unsynced,
};

/// The outcome of update_defaults_id.
struct DefaultsResult {
    DefaultsOutcome outcome = DefaultsOutcome::failed;
    /// For every outcome but updated and unchanged: one line naming the file
    /// and why, e.g. "/opt/lora/etc/defaults: not stored: it is not a regular
    /// file", or for updated_unsynced "/opt/lora/etc/defaults: stored, but
    /// flushing its folder /opt/lora/etc to disk failed: ...". Empty otherwise.
    std::string reason;
    /// updated, updated_unsynced: how many names the old file had. Its other
    /// names still lead to the old content when there were more than one.
    unsigned long links = 1;
};

/// Sets LORA_LRWGW_ID to `text` in the defaults file.
///
/// The file is reached one folder at a time from "/" (trusted_path.h): every
/// folder on the way, and on the way of each symbolic link (followed to at
/// most 8 links, and the file they lead to updated in its own folder; the
/// links stay), must be owned by root or the effective user and writable by
/// neither its group nor others, sticky or not; otherwise the update is
/// refused. So is anything but a regular file (it is looked at before it is
/// opened, and opened without blocking, so a FIFO cannot stall the run). A
/// missing file is not created.
///
/// The whole update, from the read to the rename, holds an exclusive advisory
/// lock (flock) on the file's folder; when another run holds it for more than
/// 2 s, nothing is written (busy).
///
/// A file whose key lines cannot be told (a LORA_LRWGW_ID line that a NUL byte
/// keeps from being an entry), or that is longer than the paths' size limit,
/// is refused. When the file already holds exactly one LORA_LRWGW_ID, equal to `text`,
/// nothing is written. Otherwise its table is loaded, every LORA_LRWGW_ID
/// removed, the new one appended, and the whole saved into a new file
/// "<name>.station-id-sync-<pid>.tmp" beside it, which is created private
/// (mode 0600, never through a symlink), then takes the old file's owner,
/// group and mode, is flushed to disk and renamed onto the old file; the folder
/// is then flushed too (updated_unsynced when that fails). A reader, or a power cut, sees the old
/// file or the new one, never a partial one. On failure the new file is removed and the old one
/// stays as it was. Regular files of exactly that temporary shape, which earlier runs left when
/// they were stopped before their rename (none of them holds the lock any more), are removed
/// before the save; no other file is.
///
/// Prints nothing: the caller reports `reason`.
DefaultsResult update_defaults_id(const IdsyncPaths& paths, const char* text);

/// What the defaults file holds now, read without writing anything (for
/// --dry-run and --check).
struct DefaultsLook {
    /// `unchanged` when the file was read (whatever it holds); else `missing`,
    /// `refused` or `failed` (unreadable), as update_defaults_id would report
    /// it. Never `updated`.
    DefaultsOutcome state = DefaultsOutcome::failed;
    std::string reason;            ///< when not read, as in DefaultsResult
    std::vector<std::string> ids;  ///< every LORA_LRWGW_ID value in the file, in order
    /// When read: 0 when the update could write the file's folder, else the
    /// errno that says why not (EROFS, EACCES...).
    int write_error = 0;
};

/// Reads the defaults file as update_defaults_id does (same walk, same
/// checks, but no lock) and lists its LORA_LRWGW_ID values, as read back from
/// what the library saves of it. Writes nothing, prints nothing.
DefaultsLook look_defaults_id(const IdsyncPaths& paths);
