#pragma once

// The four-byte header of an MPEG audio frame (MPEG-1, MPEG-2 and MPEG-2.5; layers I, II and III):
// the one table of bit rates and sample rates, read by the stream parser and by the station, which
// paces its live streams by the frames' playing time.

#include <cstdint>

namespace ondabar::audio {

struct MpegAudioHeader {
    int version = 0; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int layer = 0;   // 1, 2 or 3
    uint32_t frameBytes = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t samplesPerFrame = 0;
    uint32_t bitRate = 0; // bits per second
    uint32_t rateIndex = 0;
};

// Decodes the header at `p` (four bytes); false when they are no valid frame header (no sync,
// a reserved version, layer, bit rate, sample rate or emphasis).
bool decodeMpegAudioHeader(const uint8_t* p, MpegAudioHeader& header);

// The largest frame of a version, layer and sample rate: the top bit rate with padding.
uint32_t largestMpegFrameBytes(int version, int layer, uint32_t sampleRate);

} // namespace ondabar::audio
