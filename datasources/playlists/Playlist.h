#pragma once

// Station playlists: the PLS, M3U (plain and extended) and XSPF formats that radio stations
// publish their streams in. The parsers take the playlist's whole text and answer its entries as
// written; turning an entry into something to open (and deciding whether it may be opened) is
// PlaylistLocation's job. They need nothing but the standard library, so the station and the fuzz
// targets use them as well as the player.

#include "datasources/TextEncoding.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondabar::playlist {

// Playlists are small; anything larger is not a station playlist and is refused.
inline constexpr size_t kMaxPlaylistBytes = 1024 * 1024;
inline constexpr size_t kMaxPlaylistEntries = 100;
// A playlist may name further playlists, down to this many levels counting itself.
inline constexpr int kMaxNestingDepth = 3;

enum class Format { Pls, M3u, Xspf };

const char* formatName(Format format);

struct Entry {
    // As written in the playlist, surrounding blanks removed: a URL, a URL reference relative to
    // the playlist, or (M3U and PLS only) a file path.
    std::string location;
    // UTF-8 (Latin-1 text is converted); empty when the playlist names none.
    std::string title;
};

struct ParseResult {
    std::vector<Entry> entries;
    // What was wrong, for a log line ("more than 100 entries", "no entries", ...); empty when
    // the playlist was read.
    std::string error;
    bool ok() const { return error.empty(); }
};

// Each parser accepts at most kMaxPlaylistBytes of text and kMaxPlaylistEntries entries; more is
// an error, as is a playlist without entries.
ParseResult parsePls(std::string_view text);
ParseResult parseM3u(std::string_view text);
ParseResult parseXspf(std::string_view text);
ParseResult parse(Format format, std::string_view text);

// True when the text is an HTTP Live Streaming playlist: an M3U whose lines carry "#EXT-X-" tags.
// Such a playlist names media segments, not stations, and is played by the HLS source instead.
bool hasHlsTags(std::string_view text);

// ---- Text helpers shared by the parsers ----

// (UTF-8 or Latin-1 text: TextEncoding.h.)
// `text` without a leading UTF-8 byte order mark.
std::string_view withoutByteOrderMark(std::string_view text);
// `text` without leading and trailing blanks (space, tab, CR, LF).
std::string_view trimmed(std::string_view text);
// Splits at LF, CR LF or a lone CR; the pieces keep no line ends.
std::vector<std::string_view> lines(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

} // namespace ondabar::playlist
