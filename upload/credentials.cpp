#include "credentials.h"

#include <array>

#include "fd_io.h"
#include "tolvark.h"

Credentials read_credentials(const std::string& settings) {
    Credentials credentials;
    if (const RegularFile file = open_regular_file(settings); file.fd.get() < 0) {
        credentials.file = file.not_regular ? SettingsFile::not_regular : SettingsFile::unreadable;
        credentials.error = file.error;
        return credentials;
    }
    const auto read_value = [&settings](const char* key, std::string& value, bool& cut,
                                        bool& missing) {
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
    return credentials;
}
