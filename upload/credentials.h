// The network server's API user name and password, as the gateway's settings
// file holds them.
#pragma once

#include <cstddef>
#include <string>

/// The settings keys of the user name and the password.
inline constexpr char kUserKey[] = "LORA_LRNTS_USERNAME";
inline constexpr char kPasswordKey[] = "LORA_LRNTS_PASSWORD";
/// The longest user name or password: the platform's buffers hold 31
/// characters and the NUL.
inline constexpr std::size_t kCredentialLength = 31;

/// Whether the settings file could be read.
enum class SettingsFile {
    read,         ///< read through the platform library
    not_regular,  ///< not a regular file (a FIFO would block the lookup): not read
    missing,      ///< no such file (ENOENT, ENOTDIR in `error`)
    unreadable,   ///< there, but could not be opened or looked at; `error` says why
};

/// What read_credentials found. When the file is not read, both values are
/// empty and no value counts as missing or cut.
struct Credentials {
    std::string user;
    std::string password;
    SettingsFile file = SettingsFile::read;
    int error = 0;                  ///< errno of an unreadable file
    bool user_cut = false;          ///< the user name was longer than kCredentialLength
    bool password_cut = false;      ///< the password was longer than kCredentialLength
    bool user_missing = false;      ///< LORA_LRNTS_USERNAME has no value
    bool password_missing = false;  ///< LORA_LRNTS_PASSWORD has no value
    /// The value is empty although the key's line holds one: the line is too
    /// long for the platform's lookup, which then gives nothing.
    bool user_line_too_long = false;
    bool password_line_too_long = false;
    std::size_t user_line_length = 0;  ///< that line's length
    std::size_t password_line_length = 0;
    /// The value holds a NUL byte: only the characters before it are in
    /// `user` or `password`.
    bool user_nul = false;
    bool password_nul = false;
};

/// Reads the user name and password from the settings file `settings` with
/// the platform's get_user_module_env. A value longer than kCredentialLength
/// is cut to it (the platform fills a buffer with a value cut to the buffer's
/// size: a buffer one byte longer than a credential may be tells a value
/// that is too long). A look of its own at the key's lines (settings_lines.h)
/// tells a line too long for the lookup and a NUL byte in a value. Prints
/// nothing.
Credentials read_credentials(const std::string& settings);
