#include "hex_digit.h"

std::string hex_text(std::string_view bytes, HexCase letters) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += hex_digit_char(byte >> 4U, letters);
        text += hex_digit_char(byte, letters);
    }
    return text;
}
