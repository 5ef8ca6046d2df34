// The reason of a failed call, written after what failed.
#pragma once

#include <string>

/// `what` followed by ": " and the system's text for `error` (strerror):
/// "cannot open /opt/lora/etc: Permission denied".
std::string with_errno(std::string what, int error);
