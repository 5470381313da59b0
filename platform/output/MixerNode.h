#pragma once

// A one-bus mixer that carries the volume. Input: signed 16-bit or float32 interleaved PCM, mono
// or stereo, at the output's sample rate (a mono input feeds both channels). Output: float32
// interleaved stereo at its sample rate (kUnitPropertySampleRate, output scope; 44.1 kHz unless
// set). Volume (kMixerParamVolume) exists on the input bus and on the output; the product is
// applied through a gain ramp (realtime::GainRamp), so changes never click.

#include "platform/output/AudioUnit.h"

#include <atomic>

namespace ondabar::audio {

class MixerNode final : public AudioUnit {
public:
    MixerNode();

    AudioComponentDescription description() const override { return kMixerUnitDescription; }
    AudioStatus setProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element, const void* data,
                            uint32_t sizeBytes) override;
    AudioStatus getProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element, void* data,
                            uint32_t* ioSizeBytes) const override;
    AudioStatus setParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                             float value) override;
    AudioStatus getParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                             float* value) const override;
    std::shared_ptr<RenderKernel> prepare(uint32_t maxFrames, AudioStatus* status) override;

    // The gain the render thread ramps to (input volume times output volume).
    float targetGain() const {
        return inputVolume_.load(std::memory_order_relaxed) * outputVolume_.load(std::memory_order_relaxed);
    }

protected:
    bool acceptsFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) const override;
    void formatChanged(AudioUnitScope scope) override;

private:
    std::atomic<float> inputVolume_{1.0f};
    std::atomic<float> outputVolume_{1.0f};
};

} // namespace ondabar::audio
