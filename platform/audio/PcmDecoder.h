#pragma once

// Linear PCM sources of the converter: any layout PcmInput accepts (up to eight channels), taken
// to float, mixed down to stereo and resampled to 44.1 kHz where needed. 44.1 kHz s16 stereo
// passes through bit for bit. Frames are taken from the input about as fast as the caller's
// buffer has room for them, so the output goes straight out.
//
// Down-mix (channel orders as the usual layouts for that count: 3 = L R LFE, 4 = L R C back-C,
// 5 = L R C back-L back-R, 6 = 5.1, 7 = 6.1, 8 = 7.1): mono goes to both sides at full level;
// centre and surround channels join both sides at -3 dB (a back-centre at -6 dB), the LFE
// channel is left out, and the sum is scaled so that it cannot clip.

#include "platform/audio/ConverterDecoder.h"
#include "platform/audio/PcmInput.h"

#include <memory>
#include <vector>

namespace ondabar::audio {

class PcmDecoder final : public ConverterDecoder {
public:
    // A decoder for `source`, or null: kConverterFormatNotSupportedStatus for layouts PcmInput
    // refuses (logged), kConverterDecoderMissingStatus when the rate needs a resampler that
    // cannot be loaded.
    static std::unique_ptr<PcmDecoder> create(const AudioStreamBasicDescription& source, AudioStatus& status);

    bool takesByteRuns() const override { return true; }
    AudioStatus decodePacket(const uint8_t* data, size_t sizeBytes, ConverterOutput& out) override;
    AudioStatus decodeBytes(const uint8_t* data, size_t sizeBytes, size_t& usedBytes,
                            ConverterOutput& out) override;
    AudioStatus drain(ConverterOutput& out) override;
    void reset() override;

private:
    PcmDecoder(const PcmLayout& layout, double rate, std::unique_ptr<Resampler> resampler);
    void convert(const uint8_t* data, size_t frames, ConverterOutput& out);

    const PcmLayout layout_;
    const double rate_;
    const bool isCanonical_;
    std::unique_ptr<Resampler> resampler_; // null at 44.1 kHz
    std::vector<float> floats_;
    std::vector<float> stereo_;
};

} // namespace ondabar::audio
