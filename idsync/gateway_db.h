// Writing the gateway EUI into the network server's gateway table file, and
// the text-to-byte helpers that the program exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "idsync_paths.h"

extern "C" {

/// Converts the hex text `text` (NUL-terminated, two digits per byte, first
/// pair first) into bytes at `out`, which holds `capacity` bytes. Sets *count
/// to the number of bytes the text stands for (length / 2), or to 0 when that
/// exceeds `capacity`. Returns 0, or -1 for an odd length (count not set),
/// too long a text, or a non-hex character (the bytes before it stay
/// converted). Bytes of `out` beyond those converted are never touched and the
/// output is not terminated.
int str2hex(const char* text, uint8_t* out, int32_t capacity, int32_t* count);

/// The value 0..15 of the hex digit `c` ('0'-'9', 'A'-'F', 'a'-'f'), 255 for
/// any other character.
int char2num(char c);

}  // extern "C"

/// What came of writing the identifier into the gateway table, or of looking
/// at the table before writing. One value for each cause of a refusal, so that
/// callers (and tests) can tell them apart.
enum class TableOutcome {
    written,           ///< the identifier bytes were written and flushed to disk
    unchanged,         ///< the table already held them: nothing was written
    no_card,           ///< the card is chosen but neither mounted nor its folder there
    settings_refused,  ///< the settings file is not a regular file, or cannot be opened or read
    path_too_long,     ///< the table's path does not fit gw_settings::table_path_size
    bad_text,          ///< the text is not even-length hex of at most 16 digits
    open_failed,       ///< the table cannot be opened (for writing, when it must be written)
    symlink,           ///< the table is a symbolic link
    not_regular,       ///< the table is not a regular file (a FIFO, a device, ...)
    read_failed,       ///< reading the table failed
    short_file,        ///< the table holds 117 bytes or fewer
    write_failed,      ///< the positioned write failed or was short
    sync_failed,       ///< flushing the table to disk failed
    close_failed,      ///< closing the table failed
};

/// The outcome with what a message about it needs.
struct TableResult {
    TableOutcome outcome = TableOutcome::open_failed;
    int error = 0;     ///< errno of the failing call; 0 where there is none
    std::string path;  ///< the table file; the card's folder for no_card, the
                       ///< settings file for settings_refused
    size_t size = 0;   ///< short_file: how many bytes the table holds
    std::string id;    ///< the identifier bytes the table held before (those inside
                       ///< the file, up to 8); empty when it could not be read
};

/// Writes the 8 identifier bytes of `text` at offset 117 of "gateways.DCD" in
/// the network server's database folder: on the storage card when the setting
/// LORA_NS_DB_TO_SD is non-zero (and the card is mounted or its folder
/// exists), in internal storage otherwise. A missing settings file counts as
/// 0; one that is not a regular file (a FIFO would block the read), or that
/// cannot be read, is refused.
/// The table is opened without following a symbolic link and without
/// blocking, and must be a regular file. Only the identifier bytes that fall
/// inside the file are written, with one positioned write, and flushed to
/// disk; no other byte is rewritten and the file is never extended. When those
/// bytes already hold the identifier, nothing is written (unchanged). Prints
/// nothing.
TableResult patch_gateway_db(const IdsyncPaths& paths, const char* text);

/// Makes every check and read of patch_gateway_db(paths, text) and writes
/// nothing: `outcome` is what the patch would give, with written meaning "would
/// be written", and `id` holds the table's current identifier bytes whenever it
/// could be read (also when it could not be opened for writing).
TableResult look_gateway_db(const IdsyncPaths& paths, const char* text);
