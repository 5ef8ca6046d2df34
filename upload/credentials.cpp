/*
 * Fetches both credentials from a settings file in two passes. The file is first opened here,
 * which sorts out files that cannot be read and lets the raw lines of both keys be examined. The
 * platform's lookup then opens it by path and gives the values. Comparing the two explains an
 * empty or shortened value.
 */
#include "credentials.h"

#include <array>

#include <cerrno>

#include "fd_io.h"
#include "settings_lines.h"
#include "tolvark.h"

Credentials read_credentials(const std::string& settings) {
    Credentials credentials;
    const RegularFile file = open_regular_file(settings);
    if (file.fd.get() < 0) {
        credentials.file = file.not_regular ? SettingsFile::not_regular
                           : file.error == ENOENT || file.error == ENOTDIR
                               ? SettingsFile::missing
                               : SettingsFile::unreadable;
        credentials.error = file.error;
        return credentials;
    }
    // The results are used by position below: 0 is the user name, 1 the password.
    const std::vector<SettingsLine> lines =
        look_at_settings_lines(file.fd.get(), {kUserKey, kPasswordKey});
    const auto read_value = [&settings](const char* key, std::string& value, bool& cut,
                                        bool& missing) {
        // 33 bytes hold 32 characters and the NUL: a value of 40 characters arrives as 32, which
        // is over 31, and is marked cut and shortened to 31.
        std::array<char, kCredentialLength + 2> buffer{};
        get_user_module_env(settings.c_str(), key, buffer.data(), buffer.size());
        buffer.back() = '\0';
        value = buffer.data();
        cut = value.size() > kCredentialLength;
        missing = value.empty();
        if (cut) {
            value.resize(kCredentialLength);
        }
    };
    read_value(kUserKey, credentials.user, credentials.user_cut, credentials.user_missing);
    read_value(kPasswordKey, credentials.password, credentials.password_cut,
               credentials.password_missing);
    // Empty from the lookup but present on the line means that the lookup gave up on the line; an
    // absent key or an empty value is merely missing.
    credentials.user_line_too_long = credentials.user_missing && lines[0].has_value;
    credentials.password_line_too_long = credentials.password_missing && lines[1].has_value;
    credentials.user_line_length = lines[0].length;
    credentials.password_line_length = lines[1].length;
    credentials.user_nul = lines[0].nul;
    credentials.password_nul = lines[1].nul;
    return credentials;
}
