#pragma once

// AIFF and AIFF-C: big-endian signed PCM ("NONE", "twos"), little-endian signed PCM ("sowt")
// and big-endian float ("fl32", "fl64"). One packet is one frame. Chunks other than "COMM" and
// "SSND" are skipped; everything after the sound data is ignored.

#include "platform/audio/PcmChunkParser.h"

namespace ondabar::audio {

class AiffParser final : public PcmChunkParser {
public:
    explicit AiffParser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);

protected:
    ParseStep readFileHeader(const uint8_t* data) override;
    ChunkHeader readChunkHeader(const uint8_t* data) const override;
    uint32_t formatChunkTag() const override { return fourCC("COMM"); }
    uint32_t dataChunkTag() const override { return fourCC("SSND"); }
    uint32_t minFormatChunkBytes() const override { return isAifc_ ? 22 : 18; }
    ParseStep readFormatChunk(const uint8_t* body, uint32_t sizeBytes) override;
    uint32_t dataHeaderBytes() const override { return 8; }
    ParseStep beginData(const uint8_t* data, int64_t streamOffset, uint32_t chunkBytes,
                        ParserOutput& out) override;

private:
    bool isAifc_ = false;
};

// The 80-bit IEEE extended value at p as a double (0 for values that do not fit).
double readExtended80(const uint8_t* p);

} // namespace ondabar::audio
