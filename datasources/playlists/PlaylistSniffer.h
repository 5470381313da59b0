#pragma once

#include "datasources/playlists/Playlist.h"

#include <optional>
#include <string_view>

namespace ondabar::playlist {

// What the first bytes of a resource are, judged with its content type and its path's extension.
enum class ContentKind {
    Audio,         // binary data: handed to the stream parser untouched
    Text,          // text that is no playlist (an HTML page, an error message)
    Playlist,      // a station playlist (or HLS, which an M3U turns out to be once it is read)
    NeedMoreBytes, // too few bytes to tell yet
};

struct Sniffed {
    ContentKind kind = ContentKind::NeedMoreBytes;
    Format format = Format::M3u; // for Playlist
};

// At most this many bytes are looked at; past it the bytes decide without waiting for more.
inline constexpr size_t kMaxSniffBytes = 4096;

// The bytes decide first: anything binary (every audio container starts with bytes that are not
// text) is audio whatever the content type says, and a text that starts like a playlist ("[playlist]",
// "File1=", "#EXTM3U", "#EXTINF", an http(s) URL line, an XML <playlist>) is one whatever it
// is labelled. Text without such a start is a playlist when the content type or the extension
// names one (a bare M3U of relative entries), and plain text otherwise.
//
// `contentType` is the response's Content-Type field (parameters and case ignored), `extension`
// the path's last extension without the dot (any case); either may be empty. `atEnd` says that no
// more bytes will follow. Answers NeedMoreBytes only while `bytes` is shorter than kMaxSniffBytes
// and not at its end.
Sniffed sniffContent(std::string_view contentType, std::string_view extension, std::string_view bytes,
                     bool atEnd);

// The playlist format a content type or a file extension names, if any.
std::optional<Format> formatForContentType(std::string_view contentType);
std::optional<Format> formatForExtension(std::string_view extension);

// The last extension of a file path's final segment, without the dot; empty when there is none.
std::string_view extensionOfPath(std::string_view path);
// The same for a URL's path (query and fragment ignored).
std::string_view extensionOfUrl(std::string_view url);

} // namespace ondabar::playlist
