#pragma once

// Reading the movie box of an MP4 file: the first audio track's format, decoder configuration,
// packet table and gapless information.

#include "platform/audio/Mp4Parser.h"

#include <cstdint>
#include <span>

namespace ondabar::audio::mp4 {

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t be64(const uint8_t* p) {
    return (uint64_t{be32(p)} << 32) | be32(p + 4);
}
inline uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Fills `track` from the payload of a moov box. Returns kStreamErrorUnsupportedDataFormat when no
// audio track of a supported format is found, kStreamErrorInvalidFile for broken tables.
AudioStatus readAudioTrack(std::span<const uint8_t> moov, Mp4Parser::Track& track);

} // namespace ondabar::audio::mp4
