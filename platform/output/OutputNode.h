#pragma once

// The graph's output: hands what it pulls to an OutputDevice. It accepts only what the device
// plays (44.1 kHz s16 interleaved stereo for every backend here) and refuses every other format,
// so a converter goes in front of it in a float chain. Its volume (kOutputParamVolume) is the
// device's own where the device applies one (the sound server's stream volume, visible in the
// desktop's mixer); otherwise the node scales the samples, ramping to a new volume
// (realtime::GainRamp).

#include "platform/output/AudioUnit.h"
#include "platform/output/OutputDevice.h"

#include <atomic>
#include <memory>

namespace ondabar::audio {

class OutputNode final : public AudioUnit {
public:
    explicit OutputNode(std::shared_ptr<OutputDevice> device);

    AudioComponentDescription description() const override { return kOutputUnitDescription; }
    AudioStatus setParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                             float value) override;
    AudioStatus getParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                             float* value) const override;
    std::shared_ptr<RenderKernel> prepare(uint32_t maxFrames, AudioStatus* status) override;

    const std::shared_ptr<OutputDevice>& device() const { return device_; }
    float volume() const { return volume_.load(std::memory_order_relaxed); }

protected:
    bool acceptsFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) const override;

private:
    std::shared_ptr<OutputDevice> device_;
    std::atomic<float> volume_{1.0f};
};

} // namespace ondabar::audio
