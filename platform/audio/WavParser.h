#pragma once

// RIFF WAVE: integer PCM (8-bit unsigned, 16/24/32-bit signed little-endian), IEEE float (32/64
// bits) and WAVE_FORMAT_EXTENSIBLE with either subformat. One packet is one frame. Chunks other
// than "fmt " and "data" are skipped; everything after the data chunk is ignored. A data size of
// 0 or 0xFFFFFFFF (streamed files) means "up to the end".

#include "platform/audio/PcmChunkParser.h"

namespace ondabar::audio {

class WavParser final : public PcmChunkParser {
public:
    explicit WavParser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);

protected:
    ParseStep readFileHeader(const uint8_t* data) override;
    ChunkHeader readChunkHeader(const uint8_t* data) const override;
    uint32_t formatChunkTag() const override { return fourCC("fmt "); }
    uint32_t dataChunkTag() const override { return fourCC("data"); }
    uint32_t minFormatChunkBytes() const override { return 16; }
    ParseStep readFormatChunk(const uint8_t* body, uint32_t sizeBytes) override;
    uint32_t dataHeaderBytes() const override { return 0; }
    ParseStep beginData(const uint8_t* data, int64_t streamOffset, uint32_t chunkBytes,
                        ParserOutput& out) override;
};

} // namespace ondabar::audio
