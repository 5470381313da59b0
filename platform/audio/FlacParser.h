#pragma once

// Native FLAC parser: "fLaC", metadata blocks (STREAMINFO, an optional SEEKTABLE, the rest
// skipped), then frames. A frame ends where the next valid frame header starts and the frame's
// CRC-16 checks; the stream's last frame (found by the total sample count of STREAMINFO) ends at
// its first CRC match. With a total of 0 (unknown) the last frame cannot be told from the end of
// the stream and stays undelivered.
//
// Magic cookie: the 34-byte STREAMINFO body. Seeking uses the seek table when there is one
// (exact when a seek point falls on the requested frame), otherwise an estimate from the average
// frame size; after an estimated seek the parser finds the next frame header itself.

#include "platform/audio/ContainerParser.h"

#include <cstdint>
#include <vector>

namespace ondabar::audio {

SniffResult sniffFlac(const uint8_t* data, size_t size);

// Facts from one FLAC frame header.
struct FlacFrameHeader {
    uint32_t headerBytes = 0;
    uint32_t blockFrames = 0;
    uint64_t number = 0;       // frame number, or first sample number with variable blocking
    bool isVariableBlocking = false;
};

// Checks a frame header at `data` (sync, reserved bits, codes, CRC-8) against the stream's rate
// and sample size. Returns false when there is none; `needMore` is set when `size` is too short
// to tell.
bool readFlacFrameHeader(const uint8_t* data, size_t size, uint32_t streamRate, uint32_t streamBits,
                         FlacFrameHeader& header, bool& needMore);

class FlacParser final : public ContainerParser {
public:
    explicit FlacParser(uint32_t fileType);

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override;

private:
    enum class State { Signature, Metadata, FrameStart, Resync, Frame, Done };
    struct SeekPoint {
        uint64_t sample;
        uint64_t offsetBytes;
    };

    ParseStep parseMetadata(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out);
    ParseStep parseFrame(const uint8_t* data, size_t size, ParserOutput& out);
    ParseStep resync(const uint8_t* data, size_t size, ParserOutput& out);
    void reportFormat(ParserOutput& out, int64_t dataOffset);

    State state_ = State::Signature;
    std::vector<uint8_t> streamInfo_;
    std::vector<SeekPoint> seekTable_;
    uint32_t sampleRate_ = 0;
    uint32_t bitsPerSample_ = 0;
    uint32_t channels_ = 0;
    uint32_t minBlock_ = 0;
    uint32_t maxBlock_ = 0;
    uint32_t maxFrameBytes_ = 0;
    uint64_t totalSamples_ = 0;
    bool formatReported_ = false;
    // Frame scanning, kept across calls so a frame is scanned once however the bytes arrive.
    FlacFrameHeader frame_{};
    size_t scanPos_ = 0;
    uint16_t scanCrc_ = 0;
    uint64_t bytesDelivered_ = 0;
    uint64_t framesDelivered_ = 0;
};

} // namespace ondabar::audio
