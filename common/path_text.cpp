/*
 * Splits a path at its last slash, by text alone.
 */
#include "path_text.h"

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/defaults" the slash is at 0, and substr would give "" instead of the root.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
