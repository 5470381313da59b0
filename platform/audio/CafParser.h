#pragma once

// CAF: linear PCM (either byte order, integer or float), and compressed formats with constant
// packets or with a packet table ("pakt") before the audio data, such as AAC. The "kuki" chunk
// is reported as the magic cookie, byte for byte (for AAC the body of an "esds" box: version and
// flags, then an MPEG-4 ES descriptor holding the AudioSpecificConfig); the packet
// table's frame counts are reported as the packet table info. Packets of compressed formats
// carry descriptions; PCM frames go out in constant-size batches.

#include "platform/audio/ContainerParser.h"
#include "platform/audio/PcmDataRegion.h"

#include <vector>

namespace ondabar::audio {

class CafParser final : public ContainerParser {
public:
    explicit CafParser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override {}

private:
    enum class State { FileHeader, ChunkHeader, ChunkBody, DataHeader, PcmData, PacketData, AfterData };

    ParseStep parseChunkBody(const uint8_t* data);
    ParseStep parseDescription(const uint8_t* data);
    ParseStep parsePacketTable(const uint8_t* data, size_t size);
    // Everything the header chunks said about compressed packets, the format last, once their
    // data is reached (linear PCM is reported by its data region).
    void reportHeader(ParserOutput& out);
    ParseStep startData(const uint8_t* data, int64_t streamOffset, ParserOutput& out);
    ParseStep emitPackets(const uint8_t* data, size_t size, ParserOutput& out);

    State state_ = State::FileHeader;
    uint32_t chunkType_ = 0;
    uint32_t chunkBytes_ = 0;
    int64_t dataChunkBytes_ = -1;
    bool haveFormat_ = false;
    AudioStreamBasicDescription format_;
    std::vector<uint8_t> cookie_;
    bool havePacketTable_ = false;
    uint64_t tablePacketCount_ = 0;
    StreamPacketTableInfo packetTableInfo_;
    uint32_t maxPacketBytes_ = 0;
    uint32_t bitRate_ = 0;
    std::vector<uint32_t> packetBytes_;  // per packet, when packets differ in size
    std::vector<uint32_t> packetFrames_; // per packet, when packets differ in frames
    uint64_t packetIndex_ = 0;
    bool dataSizeKnown_ = false;
    uint64_t dataRemainingBytes_ = 0;
    PcmDataRegion region_;
};

} // namespace ondabar::audio
