#pragma once

// A gain that follows its target without clicks: when the target changes, the gain moves to it
// in a straight line over kRampFrames frames, starting from wherever it is at that moment (a
// change in the middle of a ramp starts a new one). The volume of the mixer and of the output
// node both go through it.
//
// Render thread only (the target is read by its caller, typically from an atomic the control
// side writes); no allocation, no lock.

#include "platform/realtime/SampleConversion.h"

#include <cstdint>

namespace ondabar::realtime {

class GainRamp {
public:
    static constexpr uint32_t kRampFrames = 512;

    explicit GainRamp(float gain = 1.0f) noexcept
        : gain_(gain)
        , target_(gain) {}

    // Jumps to `gain` with no ramp (a kernel's reset).
    void reset(float gain) noexcept {
        gain_ = target_ = gain;
        step_ = 0;
        framesLeft_ = 0;
    }
    float gain() const noexcept { return gain_; }

    // Scales `frames` frames of `channels` interleaved samples on the way to `target`.
    void apply(float target, float* samples, uint32_t frames, uint32_t channels) noexcept {
        process(target, frames, [&](uint32_t frame, float gain) {
            float* s = samples + static_cast<size_t>(frame) * channels;
            for (uint32_t c = 0; c < channels; ++c)
                s[c] *= gain;
        });
    }
    // The same for 16-bit samples, rounded and clipped as every float to s16 conversion is.
    void apply(float target, int16_t* samples, uint32_t frames, uint32_t channels) noexcept {
        process(target, frames, [&](uint32_t frame, float gain) {
            int16_t* s = samples + static_cast<size_t>(frame) * channels;
            for (uint32_t c = 0; c < channels; ++c)
                s[c] = roundToS16(static_cast<float>(s[c]) * gain);
        });
    }

private:
    template <typename ScaleFrame> void process(float target, uint32_t frames, ScaleFrame&& scale) noexcept {
        if (target != target_) {
            target_ = target;
            step_ = (target - gain_) / static_cast<float>(kRampFrames);
            framesLeft_ = kRampFrames;
        }
        uint32_t i = 0;
        for (; i < frames && framesLeft_ > 0; ++i, --framesLeft_) {
            gain_ = framesLeft_ == 1 ? target_ : gain_ + step_;
            scale(i, gain_);
        }
        if (gain_ == 1.0f)
            return;
        for (; i < frames; ++i)
            scale(i, gain_);
    }

    float gain_;
    float target_;
    float step_ = 0;
    uint32_t framesLeft_ = 0;
};

} // namespace ondabar::realtime
