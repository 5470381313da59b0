#include "platform/TerminalText.h"

#include <cstdint>

namespace ondabar {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

struct CodePoint {
    char32_t value = 0;
    size_t length = 1;
    bool valid = false;
};

// The code point that starts at `at`; a byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF included) is invalid on its own.
CodePoint decodeAt(std::string_view text, size_t at) {
    const auto lead = static_cast<uint8_t>(text[at]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size()) {
        return {};
    }
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<uint8_t>(text[at + i]);
        if ((byte & 0xC0) != 0x80) {
            return {};
        }
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {};
    }
    return {value, length, true};
}

bool isLineBreakOrTab(char32_t c) {
    return c == '\n' || c == '\r' || c == '\t' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool isControl(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// The end of a control string (OSC, DCS, SOS, PM, APC) whose body starts at `at`: just past its
// terminator (BEL, ESC \ or U+009C), or the end of the text when it has none, as a terminal
// would swallow the rest.
size_t controlStringEnd(std::string_view text, size_t at) {
    for (size_t i = at; i < text.size(); ++i) {
        if (text[i] == '\x07') {
            return i + 1;
        }
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
            return i + 2;
        }
        if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x9C') {
            return i + 2;
        }
    }
    return text.size();
}

// The end of a CSI sequence whose parameters start at `at`: parameter and intermediate bytes
// (0x20-0x3F), then the final byte (0x40-0x7E) when there is one.
size_t csiEnd(std::string_view text, size_t at) {
    size_t i = at;
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) {
        ++i;
    }
    if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) {
        ++i;
    }
    return i;
}

bool introducesControlString(char32_t c) {
    return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}

// The end of the escape sequence whose ESC is at `at`.
size_t escapeEnd(std::string_view text, size_t at) {
    const size_t next = at + 1;
    if (next >= text.size()) {
        return next;
    }
    const char c = text[next];
    if (c == '[') {
        return csiEnd(text, next + 1);
    }
    if (introducesControlString(static_cast<unsigned char>(c))) {
        return controlStringEnd(text, next + 1);
    }
    // Intermediate bytes, then one final byte (ESC ( B, ESC 7, ESC c, ...).
    size_t i = next;
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) {
        ++i;
    }
    if (i < text.size() && text[i] >= 0x30 && text[i] <= 0x7E) {
        return i + 1;
    }
    return next; // ESC alone
}

// The end of the C1 control `c` that occupies [at, at + length).
size_t c1End(std::string_view text, char32_t c, size_t at, size_t length) {
    if (c == 0x9B) {
        return csiEnd(text, at + length);
    }
    if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
        return controlStringEnd(text, at + length);
    }
    return at + length;
}

} // namespace

std::string printableOnTerminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inBreak = false;
    for (size_t at = 0; at < text.size();) {
        const CodePoint cp = decodeAt(text, at);
        if (!cp.valid) {
            out += kReplacement;
            inBreak = false;
            ++at;
            continue;
        }
        if (isLineBreakOrTab(cp.value)) {
            if (!inBreak) {
                out += ' ';
            }
            inBreak = true;
            at += cp.length;
            continue;
        }
        inBreak = false;
        if (cp.value == 0x1B) {
            out += kReplacement;
            at = escapeEnd(text, at);
        } else if (isControl(cp.value)) {
            out += kReplacement;
            at = cp.value >= 0x80 ? c1End(text, cp.value, at, cp.length) : at + cp.length;
        } else {
            out.append(text.substr(at, cp.length));
            at += cp.length;
        }
    }
    return out;
}

} // namespace ondabar
