#include "platform/audio/StreamTags.h"

#include "platform/audio/ParserBytes.h"

#include <vector>

namespace ondabar::audio {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// UTF-16 up to its first NUL; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const uint8_t* p, size_t size, bool bigEndian) {
    std::string out;
    const auto unit = [&](size_t at) {
        return bigEndian ? static_cast<uint32_t>((p[at] << 8) | p[at + 1])
                         : static_cast<uint32_t>(p[at] | (p[at + 1] << 8));
    };
    for (size_t at = 0; at + 1 < size; at += 2) {
        const uint32_t u = unit(at);
        if (u == 0)
            break;
        if (u >= 0xD800 && u < 0xDC00 && at + 3 < size) {
            const uint32_t low = unit(at + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                at += 2;
                continue;
            }
        }
        appendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return out;
}

// The first value of an ID3 text frame's body (encoding byte, then the text).
std::string id3Text(const uint8_t* p, size_t size) {
    if (size < 1)
        return {};
    const uint8_t encoding = p[0];
    ++p;
    --size;
    switch (encoding) {
    case 0: { // Latin-1
        std::string out;
        for (size_t i = 0; i < size && p[i] != 0; ++i)
            appendUtf8(out, p[i]);
        return out;
    }
    case 1: // UTF-16 with a byte order mark (little-endian without one)
        if (size >= 2 && p[0] == 0xFE && p[1] == 0xFF)
            return utf8FromUtf16(p + 2, size - 2, true);
        if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE)
            return utf8FromUtf16(p + 2, size - 2, false);
        return utf8FromUtf16(p, size, false);
    case 2:
        return utf8FromUtf16(p, size, true);
    case 3: {
        size_t n = 0;
        while (n < size && p[n] != 0)
            ++n;
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    default:
        return {};
    }
}

// Undoes unsynchronisation: every 0xFF 0x00 pair stands for 0xFF.
std::vector<uint8_t> resynchronised(const uint8_t* p, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(p[i]);
        if (p[i] == 0xFF && i + 1 < size && p[i + 1] == 0x00)
            ++i;
    }
    return out;
}

uint32_t synchsafe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0] & 0x7F) << 21) | (static_cast<uint32_t>(p[1] & 0x7F) << 14) |
           (static_cast<uint32_t>(p[2] & 0x7F) << 7) | (p[3] & 0x7F);
}

} // namespace

std::string artistAndTitle(std::string_view artist, std::string_view title) {
    if (artist.empty())
        return std::string(title);
    if (title.empty())
        return std::string(artist);
    std::string out(artist);
    out += " - ";
    out += title;
    return out;
}

std::optional<std::string> titleFromVorbisComment(const uint8_t* data, size_t size) {
    if (size < 8)
        return std::nullopt;
    const uint64_t vendorBytes = readLE32(data);
    if (vendorBytes > size - 8)
        return std::nullopt;
    size_t at = 4 + static_cast<size_t>(vendorBytes);
    const uint32_t count = readLE32(data + at);
    at += 4;
    std::optional<std::string_view> artist;
    std::optional<std::string_view> title;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 4)
            return std::nullopt;
        const uint64_t length = readLE32(data + at);
        at += 4;
        if (length > size - at)
            return std::nullopt;
        const std::string_view field(reinterpret_cast<const char*>(data + at), static_cast<size_t>(length));
        at += static_cast<size_t>(length);
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = field.substr(0, equals);
        if (!artist && equalsIgnoringCase(name, "ARTIST"))
            artist = field.substr(equals + 1);
        else if (!title && equalsIgnoringCase(name, "TITLE"))
            title = field.substr(equals + 1);
    }
    return artistAndTitle(artist.value_or(""), title.value_or(""));
}

std::optional<std::string> titleFromId3Tag(const uint8_t* data, size_t size) {
    if (size < 10)
        return std::nullopt;
    const uint64_t tagBytes = id3v2TagSize(data);
    const uint8_t version = data[3];
    if (tagBytes == 0 || tagBytes > size || version < 2 || version > 4)
        return std::nullopt;
    const uint8_t flags = data[5];
    const bool unsynchronised = (flags & 0x80) != 0;
    // Version 2.4 unsynchronises frame by frame; the earlier ones the whole tag.
    std::vector<uint8_t> body(data + 10, data + 10 + (tagBytes - 10 - ((flags & 0x10) ? 10 : 0)));
    if (unsynchronised && version < 4)
        body = resynchronised(body.data(), body.size());
    size_t at = 0;
    if ((flags & 0x40) && version >= 3 && body.size() >= 4) {
        // The extended header: its size counts itself in 2.4, not in 2.3.
        const uint64_t extended =
            version == 4 ? synchsafe32(body.data()) : 4 + uint64_t{readBE32(body.data())};
        at = extended <= body.size() ? static_cast<size_t>(extended) : body.size();
    }
    const size_t headerBytes = version == 2 ? 6 : 10;
    std::string artist;
    std::string title;
    while (body.size() - at >= headerBytes && body[at] != 0) {
        const uint8_t* frame = body.data() + at;
        const std::string_view id(reinterpret_cast<const char*>(frame), version == 2 ? 3 : 4);
        uint64_t frameBytes;
        uint8_t format = 0;
        if (version == 2) {
            frameBytes = readBE24(frame + 3);
        } else {
            frameBytes = version == 4 ? synchsafe32(frame + 4) : readBE32(frame + 4);
            format = frame[9];
        }
        at += headerBytes;
        if (frameBytes > body.size() - at)
            break;
        const uint8_t* content = body.data() + at;
        size_t contentBytes = static_cast<size_t>(frameBytes);
        at += contentBytes;
        // Compressed or encrypted frames are left alone; grouping and length bytes skipped.
        const bool packed = version == 3 ? (format & 0xC0) != 0 : version == 4 && (format & 0x0C) != 0;
        if (packed)
            continue;
        size_t skip = 0;
        if (version == 3 && (format & 0x20))
            skip = 1;
        if (version == 4)
            skip = ((format & 0x40) ? 1 : 0) + ((format & 0x01) ? 4 : 0);
        if (skip > contentBytes)
            continue;
        content += skip;
        contentBytes -= skip;
        std::vector<uint8_t> plain;
        if (version == 4 && (unsynchronised || (format & 0x02))) {
            plain = resynchronised(content, contentBytes);
            content = plain.data();
            contentBytes = plain.size();
        }
        if (title.empty() && (id == "TIT2" || id == "TT2"))
            title = id3Text(content, contentBytes);
        else if (artist.empty() && (id == "TPE1" || id == "TP1"))
            artist = id3Text(content, contentBytes);
    }
    if (artist.empty() && title.empty())
        return std::nullopt;
    return artistAndTitle(artist, title);
}

} // namespace ondabar::audio
