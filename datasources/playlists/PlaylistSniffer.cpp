#include "datasources/playlists/PlaylistSniffer.h"

#include <array>
#include <cstdint>

namespace ondabar::playlist {

namespace {

// Below this many bytes of text (and before the end) the start of a playlist may not show yet.
constexpr size_t kMinTextBytes = 16;

struct Signature {
    std::string_view text; // compared without regard to case
    Format format;
};

constexpr std::array kTextSignatures{
    Signature{"[playlist]", Format::Pls}, Signature{"NumberOfEntries=", Format::Pls},
    Signature{"#EXTM3U", Format::M3u},    Signature{"#EXTINF:", Format::M3u},
    Signature{"http://", Format::M3u},    Signature{"https://", Format::M3u},
};

uint8_t byteAt(std::string_view bytes, size_t i) {
    return static_cast<uint8_t>(bytes[i]);
}

// The openings of the audio containers the player reads; each also holds a byte that is not text
// within its first few, but a short first read may end before that byte.
bool startsLikeAudio(std::string_view b) {
    if (b.size() >= 2 && byteAt(b, 0) == 0xFF && (byteAt(b, 1) & 0xE0) == 0xE0)
        return true; // MPEG audio or ADTS frame sync
    if (b.size() >= 2 && byteAt(b, 0) == 0x0B && byteAt(b, 1) == 0x77)
        return true; // AC-3
    for (const std::string_view magic : {"ID3", "OggS", "fLaC", "RIFF", "FORM", "caff"})
        if (b.starts_with(magic))
            return true;
    return b.size() >= 8 && b.substr(4, 4) == "ftyp";
}

bool hasBinaryByte(std::string_view b) {
    for (const char c : b) {
        const auto byte = static_cast<uint8_t>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F)
            return true;
    }
    return false;
}

// "File1=" and the like: a PLS entry key at the start.
bool startsWithPlsFileKey(std::string_view t) {
    if (!startsWithIgnoringCase(t, "file"))
        return false;
    size_t i = 4;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i;
    return i > 4 && i < t.size() && t[i] == '=';
}

// The local name "playlist" of an element anywhere in the text: "<playlist" or "<x:playlist".
bool hasPlaylistElement(std::string_view t) {
    for (size_t at = t.find("playlist"); at != std::string_view::npos; at = t.find("playlist", at + 1)) {
        if (at == 0)
            continue;
        const size_t end = at + 8;
        const bool nameEnds = end == t.size() || t[end] == ' ' || t[end] == '>' || t[end] == '\t' ||
                              t[end] == '\r' || t[end] == '\n' || t[end] == '/';
        if (!nameEnds)
            continue;
        size_t start = at;
        while (start > 0 && t[start - 1] != '<' && t[start - 1] != ' ' && t[start - 1] != '>' &&
               t[start - 1] != '\n')
            --start;
        if (start > 0 && t[start - 1] == '<' && (start == at || t[at - 1] == ':'))
            return true;
    }
    return false;
}

bool isPrefixOfSignature(std::string_view t) {
    for (const auto& signature : kTextSignatures)
        if (t.size() < signature.text.size() && startsWithIgnoringCase(signature.text, t))
            return true;
    return false;
}

std::string_view mediaType(std::string_view contentType) {
    const size_t semicolon = contentType.find(';');
    return trimmed(contentType.substr(0, semicolon));
}

} // namespace

std::optional<Format> formatForContentType(std::string_view contentType) {
    static constexpr std::pair<std::string_view, Format> kTypes[] = {
        {"audio/x-scpls", Format::Pls},
        {"audio/scpls", Format::Pls},
        {"application/pls", Format::Pls},
        {"application/pls+xml", Format::Pls},
        {"audio/x-mpegurl", Format::M3u},
        {"audio/mpegurl", Format::M3u},
        {"application/x-mpegurl", Format::M3u},
        {"application/mpegurl", Format::M3u},
        {"application/vnd.apple.mpegurl", Format::M3u},
        {"application/vnd.apple.mpegurl.audio", Format::M3u},
        {"audio/m3u", Format::M3u},
        {"audio/x-m3u", Format::M3u},
        {"application/xspf+xml", Format::Xspf},
    };
    const std::string_view type = mediaType(contentType);
    for (const auto& [name, format] : kTypes)
        if (equalsIgnoringCase(type, name))
            return format;
    return std::nullopt;
}

std::optional<Format> formatForExtension(std::string_view extension) {
    if (equalsIgnoringCase(extension, "pls"))
        return Format::Pls;
    if (equalsIgnoringCase(extension, "m3u") || equalsIgnoringCase(extension, "m3u8"))
        return Format::M3u;
    if (equalsIgnoringCase(extension, "xspf"))
        return Format::Xspf;
    return std::nullopt;
}

std::string_view extensionOfPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

std::string_view extensionOfUrl(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        // Leave the authority out: "http://host.pls" names no file.
        const size_t path = url.find('/', scheme + 3);
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    return extensionOfPath(url);
}

Sniffed sniffContent(std::string_view contentType, std::string_view extension, std::string_view bytes,
                     bool atEnd) {
    const std::string_view window = bytes.substr(0, kMaxSniffBytes);
    const bool mayWait = !atEnd && bytes.size() < kMaxSniffBytes;
    if (startsLikeAudio(window) || hasBinaryByte(window))
        return {ContentKind::Audio};

    // Text so far. Its start names a playlist, or the labels do.
    const std::string_view body = withoutByteOrderMark(window);
    const std::string_view t = body.substr(std::min(body.find_first_not_of(" \t\r\n"), body.size()));
    for (const auto& signature : kTextSignatures)
        if (startsWithIgnoringCase(t, signature.text))
            return {ContentKind::Playlist, signature.format};
    if (startsWithPlsFileKey(t))
        return {ContentKind::Playlist, Format::Pls};
    if (t.starts_with("<") && hasPlaylistElement(t))
        return {ContentKind::Playlist, Format::Xspf};
    // A commented M3U: "# My stations" followed by URL lines.
    if (t.starts_with("#") &&
        (t.find("\nhttp://") != std::string_view::npos || t.find("\nhttps://") != std::string_view::npos))
        return {ContentKind::Playlist, Format::M3u};
    if (mayWait && (t.size() < kMinTextBytes || isPrefixOfSignature(t) || t.starts_with("<?xml") ||
                    t.starts_with("<!--")))
        return {ContentKind::NeedMoreBytes};
    std::optional<Format> labelled = formatForContentType(contentType);
    if (!labelled)
        labelled = formatForExtension(extension);
    // Markup labelled PLS or M3U is an error page, not a list of locations.
    if (labelled && (*labelled == Format::Xspf || !t.starts_with("<")))
        return {ContentKind::Playlist, *labelled};
    return {ContentKind::Text};
}

} // namespace ondabar::playlist
