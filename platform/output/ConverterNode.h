#pragma once

// Converts between any two formats the graph supports (isSupportedPcmFormat): sample format
// (s16, s32, float32, float64), channel count (mono fans out, stereo to mono averages, otherwise
// the common channels are kept and the rest is silent) and sample rate (Resampler). Without
// a rate change the conversion is a plain loop; with one, the converter pulls as many input
// frames as the output needs, in one or more pulls of at most its maximum frames per slice.

#include "platform/output/AudioUnit.h"

namespace ondabar::audio {

class ConverterNode final : public AudioUnit {
public:
    ConverterNode() = default;

    AudioComponentDescription description() const override { return kConverterUnitDescription; }
    std::shared_ptr<RenderKernel> prepare(uint32_t maxFrames, AudioStatus* status) override;

protected:
    bool acceptsFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) const override;
};

} // namespace ondabar::audio
