#pragma once

// The audio data of a linear PCM container (WAV, AIFF, CAF), once its header has been read: the
// format report, whole frames handed out in large batches straight from the input, the end of
// the region (what follows is consumed unread), and exact frame-to-byte seeking. A container
// parser reads its own header and then hands every byte of the data to its region.

#include "platform/audio/ContainerParser.h"

#include <cstdint>
#include <optional>

namespace ondabar::audio {

class PcmDataRegion {
public:
    // The audio data begins at stream offset `dataOffset`, holding `sizeBytes` bytes (nothing: up
    // to the end of the stream). Reports the format with the properties the engine reads with it
    // (bit rate and packet size bounds before the format), the byte and packet counts when the
    // size is known, the data offset and the end of the header.
    void begin(ParserOutput& out, const AudioStreamBasicDescription& format,
               std::optional<uint64_t> sizeBytes, int64_t dataOffset);
    bool hasBegun() const { return bytesPerFrame_ != 0; }

    // The bytes from the current position on: whole frames go out as one batch; after the region
    // everything is consumed unread.
    ParseStep parse(const uint8_t* data, size_t size, ParserOutput& out);

    // Byte offset of frame `packetOffset` from the start of the data (exact). The next bytes fed
    // start there. kStreamErrorDataUnavailable before begin().
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated);

private:
    uint32_t bytesPerFrame_ = 0;
    std::optional<uint64_t> totalBytes_;
    uint64_t remainingBytes_ = 0;
};

// A linear PCM format record for interleaved packed frames.
AudioStreamBasicDescription linearPcmFormat(double sampleRate, uint32_t channels, uint32_t bits,
                                            uint32_t flags);

} // namespace ondabar::audio
