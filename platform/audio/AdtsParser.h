#pragma once

// AAC in ADTS frames. Each packet is one whole ADTS frame, header included, so a decoder can
// read the frame's own header; the magic cookie is the AudioSpecificConfig built from the first
// header (object type, rate index, channel configuration). Seeking is estimated from the average
// frame size.

#include "platform/audio/SyncFrameParser.h"

namespace ondabar::audio {

class AdtsParser final : public SyncFrameParser {
public:
    explicit AdtsParser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);
    static bool decodeAdtsHeader(const uint8_t* p, SyncFrameHeader& header);

protected:
    size_t headerBytes() const override { return 7; }
    bool decodeHeader(const uint8_t* p, SyncFrameHeader& header) const override {
        return decodeAdtsHeader(p, header);
    }
    void reportFormat(const SyncFrameHeader& first, ParserOutput& out) override;
};

} // namespace ondabar::audio
