// The hex-digit test shared by the node-list checks and the EUI conversion.
#pragma once

/// True for '0' to '9', 'A' to 'F' and 'a' to 'f': a digit, or a letter from
/// 'A' to 'F' once the character's 0x20 bit is cleared (which folds 'a'-'f'
/// onto 'A'-'F').
inline bool is_hex_digit(char c) {
    const char upper = static_cast<char>(c & ~0x20);
    return (c >= '0' && c <= '9') || (upper >= 'A' && upper <= 'F');
}
