#include "recording/RecordingNames.h"

#include <cstdint>
#include <string_view>

namespace ondabar::recording {

namespace {

constexpr std::string_view kRefused = "/\\:*?\"<>|";

// Length of the UTF-8 sequence starting with `lead`, 0 for a byte that cannot start one.
size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

bool isTrimmed(char c) {
    return c == ' ' || c == '.';
}

} // namespace

std::string safeBaseName(const std::string& text, const std::string& fallback) {
    std::string out;
    out.reserve(text.size());
    bool lastWasBlank = true; // drops leading blanks and runs of them
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t length = sequenceLength(byte);
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            ++i; // not UTF-8: left out
            continue;
        }
        if (length == 1) {
            char c = static_cast<char>(byte);
            if (byte < 0x20 || byte == 0x7F || c == '\t')
                c = ' ';
            else if (kRefused.find(c) != std::string_view::npos)
                c = c == '/' || c == '\\' || c == '|' ? '-' : '_';
            if (c == ' ' && lastWasBlank) {
                ++i;
                continue;
            }
            lastWasBlank = c == ' ';
            out += c;
        } else {
            // C1 control characters (U+0080-U+009F) are blanks too.
            if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                if (!lastWasBlank)
                    out += ' ';
                lastWasBlank = true;
            } else {
                out.append(text, i, length);
                lastWasBlank = false;
            }
        }
        i += length;
    }
    // At most kMaxBaseNameBytes, cut before a character's first byte.
    if (out.size() > kMaxBaseNameBytes) {
        size_t cut = kMaxBaseNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    size_t begin = 0;
    while (begin < out.size() && isTrimmed(out[begin]))
        ++begin;
    size_t end = out.size();
    while (end > begin && isTrimmed(out[end - 1]))
        --end;
    out = out.substr(begin, end - begin);
    return out.empty() ? fallback : out;
}

std::pair<std::string, std::string> splitArtistAndTitle(const std::string& streamTitle) {
    const size_t dash = streamTitle.find(" - ");
    if (dash == std::string::npos || dash == 0 || dash + 3 >= streamTitle.size())
        return {std::string(), streamTitle};
    return {streamTitle.substr(0, dash), streamTitle.substr(dash + 3)};
}

std::string finishedFileName(const std::string& baseName, bool partial, int number,
                             const std::string& extension) {
    std::string name = baseName;
    if (partial)
        name += kPartialMark;
    if (number > 1)
        name += " (" + std::to_string(number) + ")";
    return name + "." + extension;
}

} // namespace ondabar::recording
