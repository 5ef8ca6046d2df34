/*
 * Joins a message and strerror's text in a by-value copy, leaving the caller's string alone.
 */
#include "error_text.h"

#include <cstring>

std::string with_errno(std::string what, int error) {
    return what.append(": ").append(std::strerror(error));
}
