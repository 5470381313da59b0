#pragma once

// RIFF WAVE: integer PCM (8-bit unsigned, 16/24/32-bit signed little-endian), IEEE float (32/64
// bits) and WAVE_FORMAT_EXTENSIBLE with either subformat. One packet is one frame. Chunks other
// than "fmt " and "data" are skipped; everything after the data chunk is ignored. A data size of
// 0 or 0xFFFFFFFF (streamed files) means "up to the end".

#include "platform/audio/ContainerParser.h"
#include "platform/audio/PcmDataRegion.h"

namespace ondabar::audio {

class WavParser final : public ContainerParser {
public:
    explicit WavParser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override {}

private:
    enum class State { FileHeader, ChunkHeader, FormatChunk, Data, AfterData };

    ParseStep parseFormat(const uint8_t* data, ParserOutput& out);

    State state_ = State::FileHeader;
    uint32_t chunkBytes_ = 0;
    bool haveFormat_ = false;
    AudioStreamBasicDescription format_;
    PcmDataRegion region_;
};

} // namespace ondabar::audio
