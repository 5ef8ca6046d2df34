// Paths taken apart as text, without asking the file system.
#pragma once

#include <string>

/// The folder part of `path`: what comes before its last '/'; "/" for a name
/// directly under the root, "." for a path without a '/'.
std::string folder_of(const std::string& path);

/// The name part of `path`: what comes after its last '/' (all of it when
/// there is none).
std::string name_of(const std::string& path);
