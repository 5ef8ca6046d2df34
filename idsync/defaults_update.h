// Storing the gateway EUI in the defaults file, and looking at what it holds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "idsync_paths.h"

/// What became of one update of LORA_LRWGW_ID in the defaults file.
enum class DefaultsOutcome {
    updated,    ///< the file now holds the key once, with the text (rewritten, flushed, renamed)
    unchanged,  ///< it already held exactly one LORA_LRWGW_ID equal to the text: nothing written
    missing,    ///< there is no defaults file: nothing created
    refused,    ///< not a regular file (a FIFO, a folder...), too long, damaged, or a folder on
                ///< its way is unsafe: nothing written
    busy,       ///< another run held the folder's lock for more than 2 s: nothing written
    failed,     ///< it could not be read, or the new file could not be written, synced or
                ///< renamed; the old file stays
    /// As updated, but the folder could not be flushed to disk after the
    /// rename: a power cut may still bring the old file back.
    updated_unsynced,
};

/// Which check or step stopped an update or a look: one value for each cause,
/// so that the caller can tell each in its own words.
enum class DefaultsCause {
    none,              ///< nothing stopped it
    no_text,           ///< there was no identity to store
    no_file,           ///< nothing at `path`
    no_folder,         ///< the folder `path` on the way does not exist
    not_folder,        ///< `path`, on the way, is not a folder
    not_regular,       ///< `path` is not a regular file
    too_many_links,    ///< more than 8 symbolic links lead to it
    cannot_read_path,  ///< `path` cannot be looked at (lstat)
    cannot_look_at,    ///< `path` (a folder, the file or the new file) cannot be looked at
    unsafe_folder,     ///< the folder `path` could be written by other users (`mode`, `owner`)
    cannot_read_link,  ///< the link `path` cannot be read
    cannot_open,       ///< `path` (the file or its folder) cannot be opened
    busy,              ///< another run holds the lock on the folder `path`
    too_large,         ///< it holds `size` bytes, more than the `limit`
    no_proc,           ///< /proc is not mounted, and the library reaches files through it
    table_unreadable,  ///< the configuration-table library could not read it
    memory_file,       ///< the memory file that the table is saved into to be read back
                       ///< cannot be made, written or read (`error` may be 0)
    damaged_line,      ///< its `line` holds LORA_LRWGW_ID and a NUL byte
    value_refused,     ///< the text cannot be put as the key's value
    cannot_create,     ///< the new file `path` cannot be created
    cannot_write,      ///< the new file `path` cannot be written (`error` may be 0)
    cannot_chown,      ///< the new file `path` cannot take the old one's owner and group
    cannot_chmod,      ///< the new file `path` cannot take the old one's mode
    cannot_copy_acl,   ///< the new file `path` cannot take the old one's access ACL
    cannot_flush,      ///< the new file `path` cannot be flushed to disk
    cannot_close,      ///< the new file `path` cannot be closed
    cannot_rename,     ///< the new file `path` cannot be renamed onto `onto`
    folder_unflushed,  ///< updated_unsynced: the folder `path` could not be flushed to disk
};

/// Why an update or a look stopped, with what a message about it needs.
struct DefaultsProblem {
    DefaultsCause cause = DefaultsCause::none;
    int error = 0;          ///< errno of the failing call; 0 where there is none
    std::string path;       ///< the file, link or folder concerned; the defaults path
                            ///< as given where the defaults file itself is meant
    std::string onto;       ///< cannot_rename: the file that was to be replaced
    unsigned mode = 0;      ///< unsafe_folder: the folder's permission bits
    unsigned owner = 0;     ///< unsafe_folder: the folder's owner
    std::size_t size = 0;   ///< too_large: the file's size
    std::size_t limit = 0;  ///< too_large: the size allowed
    std::size_t line = 0;   ///< damaged_line: the line's number, from 1
};

/// The outcome of update_defaults_id.
struct DefaultsResult {
    DefaultsOutcome outcome = DefaultsOutcome::failed;
    /// For every outcome but updated and unchanged: what stopped it.
    DefaultsProblem problem;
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
/// What the file holds for the key is read back from what the library saves
/// of its table (into a memory file). A file whose key lines cannot be told
/// (a LORA_LRWGW_ID line that a NUL byte keeps from being an entry), or that
/// is longer than the paths' size limit, is refused; without /proc nothing is
/// read. /// When the file already holds exactly one LORA_LRWGW_ID, equal to `text`,
/// nothing is written. Otherwise its table is loaded, every LORA_LRWGW_ID
/// removed, the new one appended, and the whole saved into a new file
/// "<name>.station-id-sync-<pid>.tmp" beside it, which is created private
/// (mode 0600, never through a symlink), then takes the old file's owner,
/// group, mode and access ACL, is flushed to disk and renamed onto the old file; the folder
/// is then flushed too (updated_unsynced when that fails). A reader, or a power cut, sees the old
/// file or the new one, never a partial one. On failure the new file is removed and the old one
/// stays as it was. Regular files of exactly that temporary shape, which earlier runs left when
/// they were stopped before their rename (none of them holds the lock any more), are removed
/// before the save; no other file is. A name too long for that shape is cut first.
///
/// Prints nothing: the caller tells `problem`.
DefaultsResult update_defaults_id(const IdsyncPaths& paths, const char* text);

/// What a look at the defaults file found.
enum class DefaultsLookOutcome {
    read,     ///< it was read, whatever it holds
    missing,  ///< as update_defaults_id's missing
    refused,  ///< as update_defaults_id's refused
    failed,   ///< it cannot be read
};

/// What the defaults file holds now, read without writing anything (for
/// --dry-run and --check).
struct DefaultsLook {
    DefaultsLookOutcome outcome = DefaultsLookOutcome::failed;
    DefaultsProblem problem;       ///< when not read: why, as update_defaults_id would give it
    std::vector<std::string> ids;  ///< every LORA_LRWGW_ID value in the file, in order
    /// When read: 0 when the update could write the file's folder, else the
    /// errno that says why not (EROFS, EACCES...).
    int write_error = 0;
};

/// Reads the defaults file as update_defaults_id does (same walk, same
/// checks, but no lock) and lists its LORA_LRWGW_ID values, as read back from
/// what the library saves of it. Writes nothing, prints nothing.
DefaultsLook look_defaults_id(const IdsyncPaths& paths);

/// True when the look read the file and it holds exactly one LORA_LRWGW_ID,
/// equal to `text`: what an update leaves unchanged.
bool holds_only_id(const DefaultsLook& look, const char* text);
