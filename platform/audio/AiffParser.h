#pragma once

// AIFF and AIFF-C: big-endian signed PCM ("NONE", "twos"), little-endian signed PCM ("sowt")
// and big-endian float ("fl32", "fl64"). One packet is one frame. Chunks other than "COMM" and
// "SSND" are skipped; everything after the sound data is ignored.

#include "platform/audio/ContainerParser.h"
#include "platform/audio/PcmDataRegion.h"

namespace ondabar::audio {

class AiffParser final : public ContainerParser {
public:
    explicit AiffParser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override {}

private:
    enum class State { FileHeader, ChunkHeader, CommonChunk, SoundHeader, Data, AfterData };

    ParseStep parseCommon(const uint8_t* data, ParserOutput& out);

    State state_ = State::FileHeader;
    bool isAifc_ = false;
    uint32_t chunkBytes_ = 0;
    bool haveFormat_ = false;
    AudioStreamBasicDescription format_;
    PcmDataRegion region_;
};

// The 80-bit IEEE extended value at p as a double (0 for values that do not fit).
double readExtended80(const uint8_t* p);

} // namespace ondabar::audio
