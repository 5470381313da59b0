#pragma once

// Reading the movie box of an MP4 file: the first audio track's format, decoder configuration,
// packet table and gapless information.

#include "platform/audio/Mp4Parser.h"
#include "platform/audio/ParserBytes.h"

#include <cstdint>
#include <span>

namespace ondabar::audio::mp4 {

// The big-endian readers under the names the box code has always used.
inline uint32_t be32(const uint8_t* p) {
    return readBE32(p);
}
inline uint64_t be64(const uint8_t* p) {
    return readBE64(p);
}
inline uint16_t be16(const uint8_t* p) {
    return readBE16(p);
}

// Fills `track` from the payload of a moov box. Returns kStreamErrorUnsupportedDataFormat when no
// audio track of a supported format is found, kStreamErrorInvalidFile for broken tables.
AudioStatus readAudioTrack(std::span<const uint8_t> moov, Mp4Parser::Track& track);
// The same, saying why and where (a pointer into `moov`) it failed.
AudioStatus readAudioTrack(std::span<const uint8_t> moov, Mp4Parser::Track& track, ParseError& error);

} // namespace ondabar::audio::mp4
