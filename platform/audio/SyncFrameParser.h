#pragma once

// Common ground of the formats that are a plain sequence of self-describing frames found by a
// sync word (MPEG audio, ADTS, AC-3): tags (ID3v2 anywhere, ID3v1 and APE at the end) are
// skipped, junk between frames is skipped by resynchronising, and a frame is only taken as the
// start of audio once the headers of the frames after it confirm it. Every frame becomes one
// packet with a description.

#include "platform/audio/ContainerParser.h"

namespace ondabar::audio {

struct SyncFrameHeader {
    uint32_t frameBytes = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t samplesPerFrame = 0;
    uint32_t bitRate = 0;
    uint32_t formatId = 0;
    // Fields that must stay the same from frame to frame (version, layer, rate index, ...).
    uint32_t streamKey = 0;
};

class SyncFrameParser : public ContainerParser {
public:
    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override;

protected:
    // Bytes a header needs to be decoded.
    virtual size_t headerBytes() const = 0;
    // Decodes the header at p (headerBytes() available); false when it is not a valid header.
    virtual bool decodeHeader(const uint8_t* p, SyncFrameHeader& header) const = 0;
    // Looks at the first frame (all of it available): true when it only carries stream
    // information (such as a VBR header) and is no audio.
    virtual bool readInfoFrame(const uint8_t*, const SyncFrameHeader&) { return false; }
    // Reports the data format and the other stream properties from the first audio frame.
    virtual void reportFormat(const SyncFrameHeader& first, ParserOutput& out) = 0;
    // Estimated byte offset of a packet from the start of the audio data.
    virtual int64_t estimateOffset(int64_t packetOffset) const;

    // Whether a frame at data[0, size) is confirmed by `confirmations` following headers.
    SniffResult confirm(const uint8_t* data, size_t size, int confirmations) const;

    SyncFrameHeader first_;
    bool headerReported_ = false;
    int64_t dataOffset_ = 0;
    uint64_t packetsEmitted_ = 0;
    uint64_t bytesEmitted_ = 0;

private:
    bool locked_ = false;
    // Absolute offset where a frame is expected without junk before it (start of the stream,
    // after a tag): one confirming header is enough there; elsewhere two are needed.
    int64_t expectedFrameOffset_ = 0;
    SyncFrameHeader reference_;
};

} // namespace ondabar::audio
