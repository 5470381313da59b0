#pragma once

// Text from outside (playlist titles, in-stream titles, response headers) arrives as UTF-8 or,
// from older servers and files, as Latin-1. These helpers tell the two apart and give UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ondabar {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);
inline bool isValidUtf8(std::span<const uint8_t> bytes) {
    return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `text` when it is valid UTF-8, otherwise `text` read as Latin-1 and converted to UTF-8.
std::string utf8FromUtf8OrLatin1(std::string_view text);

// A line of outside text to show as a title: UTF-8 as it is, anything else read as Latin-1;
// control characters (C0, DEL, C1) become blanks and blanks around the text are dropped. With
// `maxBytes`, longer text is cut there, between two characters.
std::string titleText(std::string_view raw, size_t maxBytes = std::string::npos);

// Whether two protocol words (header field names, URL schemes) are equal, ASCII letters compared
// without case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

} // namespace ondabar
