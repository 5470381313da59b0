#pragma once

// MPEG audio (MPEG-1, MPEG-2 and MPEG-2.5; layers I, II and III). A Xing/Info or VBRI frame at
// the start is read for the packet count, the byte count, the seek table and the encoder's
// delay and padding, and is not delivered as audio. Seeking is estimated: from the seek table
// when there is one, otherwise from the average frame size.

#include "platform/audio/SyncFrameParser.h"

#include <array>

namespace ondabar::audio {

class Mp3Parser final : public SyncFrameParser {
public:
    explicit Mp3Parser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);
    static bool decodeMpegHeader(const uint8_t* p, SyncFrameHeader& header);

protected:
    size_t headerBytes() const override { return 4; }
    bool decodeHeader(const uint8_t* p, SyncFrameHeader& header) const override {
        return decodeMpegHeader(p, header);
    }
    bool readInfoFrame(const uint8_t* frame, const SyncFrameHeader& header) override;
    void reportFormat(const SyncFrameHeader& first, ParserOutput& out) override;
    int64_t estimateOffset(int64_t packetOffset) const override;

private:
    bool readXing(const uint8_t* frame, const SyncFrameHeader& header);
    bool readVbri(const uint8_t* frame, const SyncFrameHeader& header);

    uint32_t infoFrameBytes_ = 0;
    uint64_t infoFrames_ = 0; // audio frames, 0 = not declared
    uint64_t infoBytes_ = 0;  // bytes from the information frame on, 0 = not declared
    bool hasToc_ = false;
    std::array<uint8_t, 100> toc_{};
    bool hasGapless_ = false;
    uint32_t encoderDelayFrames_ = 0;
    uint32_t encoderPaddingFrames_ = 0;
};

} // namespace ondabar::audio
