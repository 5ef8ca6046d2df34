// Writing the gateway EUI into the network server's gateway table file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "idsync_paths.h"

/// What came of writing the identifier into the gateway table. One value for
/// each cause of a refusal, so that callers (and tests) can tell them apart.
enum class TableOutcome {
    written,           ///< the identifier bytes were written and flushed to disk
    unchanged,         ///< the table already held them: nothing was written
    no_card,           ///< the card is chosen but neither mounted nor its folder there
    settings_refused,  ///< the settings file is not a regular file, or cannot be opened or read
    no_proc,           ///< /proc is not mounted: the settings lookup cannot reach the file
    path_too_long,     ///< the table's path does not fit gw_settings::table_path_size
    bad_text,          ///< the text is not even-length hex of at most 16 digits
    open_failed,       ///< the table cannot be opened (for writing, when it must be written)
    symlink,           ///< the table, or its database folder (`path` says which), is a symbolic
                       ///< link
    not_folder,        ///< the database folder is not a folder
    not_regular,       ///< the table is not a regular file (a FIFO, a device, ...)
    hard_linked,       ///< the table has more than one name (`links` says how many)
    replaced,          ///< the file opened for writing is not the one read (swapped meanwhile)
    read_failed,       ///< reading the table failed
    short_file,        ///< the table holds 117 bytes or fewer
    write_failed,      ///< the positioned write failed or was short
    sync_failed,       ///< flushing the table to disk failed
    close_failed,      ///< closing the table failed
};

/// The outcome with what a message about it needs.
struct TableResult {
    TableOutcome outcome = TableOutcome::open_failed;
    int error = 0;            ///< errno of the failing call; 0 where there is none
    std::string path;         ///< the table file; the card's folder for no_card, the
                              ///< settings file for settings_refused
    size_t size = 0;          ///< short_file: how many bytes the table holds
    unsigned long links = 0;  ///< hard_linked: how many names the table has
    std::string id;           ///< the identifier bytes the table held before (those inside
                              ///< the file, up to 8); empty when it could not be read
};

/// Writes the 8 identifier bytes of `text` at offset 117 of "gateways.DCD" in
/// the network server's database folder: on the storage card when the setting
/// LORA_NS_DB_TO_SD is non-zero (and the card is mounted or its folder
/// exists), in internal storage otherwise. A missing settings file counts as
/// 0; one that is not a regular file (a FIFO would block the read), or that
/// cannot be read, is refused.
/// The table is reached one folder at a time from the base (the card's mount
/// point or the internal base): neither "Mnesia.<node>" nor the file may be a
/// symbolic link, and the file must be a regular file with a single name. It
/// is opened without blocking, and read only; it is opened for writing only
/// when its identifier bytes must change, and written only when that open
/// gives the same file. Only the identifier bytes that fall inside the file
/// are written, with one positioned write, and flushed to disk; no other byte
/// is rewritten and the file is never extended. When those bytes already hold
/// the identifier, nothing is written (unchanged). Without /proc the settings
/// cannot be read (no_proc). Prints nothing.
TableResult patch_gateway_db(const IdsyncPaths& paths, const char* text);

/// What a look at the gateway table found.
enum class TableLookOutcome {
    holds,         ///< it holds the identifier: a patch would write nothing
    would_write,   ///< it holds another one: a patch would write it
    cannot_write,  ///< it holds another one, but may not be written (`error`, as faccessat says)
    not_read,      ///< it cannot be read, or would not be written: `refusal` says why
};

/// The outcome of look_gateway_db.
struct TableLook {
    TableLookOutcome outcome = TableLookOutcome::not_read;
    /// not_read: the refusal that patch_gateway_db would give (never written
    /// or unchanged), with `error`, `path` and `size` as in TableResult.
    TableOutcome refusal = TableOutcome::open_failed;
    int error = 0;
    std::string path;
    size_t size = 0;
    unsigned long links = 0;
    std::string id;  ///< the identifier bytes the table holds (those inside the
                     ///< file, up to 8); empty when it could not be read
};

/// Makes every check and read of patch_gateway_db(paths, text) and writes
/// nothing, nor opens the table for writing. Prints nothing.
TableLook look_gateway_db(const IdsyncPaths& paths, const char* text);
