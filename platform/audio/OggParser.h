#pragma once

// Ogg parser for Vorbis, Opus and FLAC-in-Ogg: pages are checked (capture pattern, CRC) and the
// packets of the first supported logical stream are reassembled across pages. Other multiplexed
// streams are ignored.
//
// Every stream's comment header gives the title of what follows (kStreamPropertyStreamTitle,
// from its ARTIST and TITLE fields), reported before its cookie and format.
//
// Chained streams (a new logical stream begins after the previous one): the new stream's
// magic cookie and data format are reported again (new "mgic" and "dfmt" events, cookie first),
// and its header packets are also delivered in-band, before its audio packets, so a converter
// that was not rebuilt can pick the new configuration up from the packets.
//
// Magic cookies: Vorbis, the three header packets in Xiph lacing; Opus, the OpusHead packet;
// FLAC, the 34-byte STREAMINFO. Ogg has no packet table: seeks are estimates from the average
// packet size, after which the parser finds the next page itself.

#include "platform/audio/ContainerParser.h"

#include <cstdint>
#include <vector>

namespace ondabar::audio {

SniffResult sniffOgg(const uint8_t* data, size_t size);

class OggParser final : public ContainerParser {
public:
    explicit OggParser(uint32_t fileType);

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override;

private:
    enum class Codec { None, Vorbis, Opus, Flac };

    void beginStream(uint32_t serial, Codec codec);
    void onPacket(const uint8_t* data, size_t size, int64_t pageEnd, ParserOutput& out);
    void onHeaderPacket(const uint8_t* data, size_t size, int64_t pageEnd, ParserOutput& out);
    void reportStream(int64_t pageEnd, ParserOutput& out);
    // The stream's title from its comment header (kStreamPropertyStreamTitle).
    void reportTitle(ParserOutput& out);
    uint32_t packetFrames(const uint8_t* data, size_t size) const;

    bool haveStream_ = false;
    bool streamEnded_ = false;
    bool sawAudio_ = false; // the current stream has delivered audio
    uint32_t serial_ = 0;
    Codec codec_ = Codec::None;
    std::vector<uint32_t> ignoredSerials_;
    std::vector<uint8_t> packet_; // packet being reassembled
    bool dropContinued_ = false;  // after a seek or a gap: the first continued packet is partial
    uint32_t expectedPageSequence_ = 0;
    bool haveSequence_ = false;
    // Headers of the current stream.
    std::vector<std::vector<uint8_t>> headers_;
    uint32_t headersNeeded_ = 0;
    bool headersDone_ = false;
    bool isChainedStream_ = false;
    AudioStreamBasicDescription format_{};
    std::vector<uint8_t> cookie_;
    uint32_t preSkip_ = 0;
    bool dataOffsetReported_ = false;
    int64_t dataOffset_ = 0;
    uint64_t audioPackets_ = 0;
    uint64_t audioPageBytes_ = 0;
    uint64_t badPages_ = 0;
};

} // namespace ondabar::audio
