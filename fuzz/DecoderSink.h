#pragma once

// The decoding fuzz targets' client of PacketDecoder: the decoded PCM goes into one room of a
// fixed size, again and again, and the decoder must never hand back more frames than that room
// holds. A batch's passes end when the converter holds nothing more; they are bounded all the
// same, so that a decoder that never runs dry ends the input instead of hanging.

#include "engine/PacketDecoder.h"

#include <cstdint>
#include <vector>

namespace ondabar::fuzzing {

class DecoderSink : public PacketDecoderClient {
public:
    DecoderSink(uint32_t roomFrames, int passesPerBatch)
        : roomFrames_(roomFrames)
        , passesPerBatch_(passesPerBatch)
        , room_(size_t{roomFrames} * audio::kCanonicalChannelCount) {}

    bool reserveFrames(PcmRegion& room) override {
        if (++passes_ > passesPerBatch_)
            return false;
        room = PcmRegion{reinterpret_cast<uint8_t*>(room_.data()), roomFrames_, nullptr, 0};
        return true;
    }
    void commitFrames(uint32_t frames) override {
        if (frames > roomFrames_)
            __builtin_trap(); // never more than the room given
    }
    void converterFailed(audio::AudioStatus) override {}
    void conversionFailed(audio::AudioStatus) override {}
    // A new batch may take passesPerBatch passes again.
    void newBatch() { passes_ = 0; }

protected:
    ~DecoderSink() = default;

private:
    const uint32_t roomFrames_;
    const int passesPerBatch_;
    std::vector<int16_t> room_;
    int passes_ = 0;
};

} // namespace ondabar::fuzzing
