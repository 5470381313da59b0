#pragma once

// The title a stream's own tags give what follows, as live streams show it: "Artist - Title"
// where both are named, else the one that is. Two kinds of tags name it in streams: the Vorbis
// comment (the comment header of each Ogg Vorbis, Opus or FLAC chain) and the ID3v2 tag (at the
// start of an HLS packed-audio segment, or as ID3 timed metadata in a transport stream).
//
// The text comes out as UTF-8 as the tag holds it (an ID3 tag's Latin-1 and UTF-16 are
// converted); cleaning it for display is the reader's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondabar::audio {

// "Artist - Title", or whichever of the two is not empty.
std::string artistAndTitle(std::string_view artist, std::string_view title);

// The title of a Vorbis comment structure (vendor string, then "NAME=value" fields; the first
// ARTIST and TITLE fields count, names in any case): empty when it names neither, nothing when
// the bytes are not such a structure.
std::optional<std::string> titleFromVorbisComment(const uint8_t* data, size_t size);

// The title of an ID3v2 tag (versions 2.2 to 2.4) from its lead artist (TPE1/TP1) and title
// (TIT2/TT2) frames: nothing when the bytes are not a tag or it names neither (a tag that holds
// only a timestamp says nothing about the title).
std::optional<std::string> titleFromId3Tag(const uint8_t* data, size_t size);

} // namespace ondabar::audio
