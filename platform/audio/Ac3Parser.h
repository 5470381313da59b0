#pragma once

// AC-3 frames (bit stream ids up to 10). Each packet is one sync frame. Seeking is estimated
// from the average frame size.

#include "platform/audio/SyncFrameParser.h"

namespace ondabar::audio {

class Ac3Parser final : public SyncFrameParser {
public:
    explicit Ac3Parser(uint32_t fileType);
    static SniffResult sniff(const uint8_t* data, size_t size);
    static bool decodeAc3Header(const uint8_t* p, SyncFrameHeader& header);

protected:
    size_t headerBytes() const override { return 8; }
    bool decodeHeader(const uint8_t* p, SyncFrameHeader& header) const override {
        return decodeAc3Header(p, header);
    }
    void reportFormat(const SyncFrameHeader& first, ParserOutput& out) override;
};

} // namespace ondabar::audio
