/*
 * Ends the chain at an OutputDevice, whose format and block limit the node takes over when it is
 * built. The kernel pulls straight into the device's buffer and changes samples in place only when
 * the device has no volume of its own. setParameter keeps the volume in an atomic, which a scaling
 * kernel reads once per kept block, and also passes it on to a device that applies it.
 */
#include "platform/output/OutputNode.h"

#include <algorithm>
#include <cmath>

namespace ondabar::audio {
namespace {

// Pulls straight into the device's block and, when the device has no volume of its own, scales
// the samples with a linear ramp toward the node's volume.
class OutputKernel final : public RenderKernel {
public:
    OutputKernel(const OutputNode& node, bool softwareVolume)
        : node_(node)
        , softwareVolume_(softwareVolume)
        , gain_(node.volume()) {}

    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override {
        input.pull(frames, destination, pass);
        if (!softwareVolume_ || pass.isDropped())
            return;
        const float target = node_.volume();
        // At a settled gain of 1 the samples stay bit for bit as pulled.
        if (gain_ == 1.0f && target == 1.0f)
            return;
        auto* samples = static_cast<int16_t*>(destination);
        float step = 0;
        // The step is worked out anew for each block from the gain reached so far. In a 1024-frame
        // block going from 1.0 to 0.5 it is -1/1024, and the 512th frame lands on the target.
        if (target != gain_)
            step = (target - gain_) / static_cast<float>(OutputNode::kVolumeRampFrames);
        for (uint32_t i = 0; i < frames; ++i) {
            if (step != 0) {
                gain_ += step;
                // The sign of the step tells which side counts as past the target; landing on it
                // exactly ends the ramp.
                if ((step > 0 && gain_ >= target) || (step < 0 && gain_ <= target)) {
                    gain_ = target;
                    step = 0;
                }
            }
            for (uint32_t c = 0; c < kCanonicalChannelCount; ++c) {
                int16_t& sample = samples[kCanonicalChannelCount * i + c];
                const float v = std::nearbyint(static_cast<float>(sample) * gain_);
                sample = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
            }
        }
    }
    void reset() noexcept override { gain_ = node_.volume(); }

private:
    const OutputNode& node_;
    const bool softwareVolume_;
    float gain_; // render thread only
};

} // namespace

OutputNode::OutputNode(std::shared_ptr<OutputDevice> device)
    : device_(std::move(device)) {
    // Reads device_, as the parameter has been moved from; the device must not be null.
    const AudioStreamBasicDescription format = device_->format();
    storeFormat(kUnitScopeInput, format);
    storeFormat(kUnitScopeOutput, format);
    const uint32_t frames = device_->maximumFramesPerRender();
    AudioUnit::setProperty(kUnitPropertyMaximumFramesPerSlice, kUnitScopeGlobal, 0, &frames, sizeof frames);
}

// Nothing is converted here, so both scopes are held to the device's one format.
bool OutputNode::acceptsFormat(AudioUnitScope, const AudioStreamBasicDescription& format) const {
    return device_->acceptsFormat(format);
}

AudioStatus OutputNode::setParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                     float value) {
    if (id != kOutputParamVolume)
        return kAudioErrInvalidParameter;
    if (scope != kUnitScopeGlobal && scope != kUnitScopeOutput)
        return kAudioErrInvalidScope;
    if (element != 0)
        return kAudioErrInvalidElement;
    if (!std::isfinite(value))
        return kAudioErrInvalidPropertyValue;
    value = std::clamp(value, 0.0f, 1.0f);
    // Stored even when the device applies the volume, because getParameter answers from here.
    volume_.store(value, std::memory_order_relaxed);
    if (device_->appliesVolume())
        device_->setVolume(value);
    return kAudioOK;
}

AudioStatus OutputNode::getParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                     float* value) const {
    if (id != kOutputParamVolume)
        return kAudioErrInvalidParameter;
    if (scope != kUnitScopeGlobal && scope != kUnitScopeOutput)
        return kAudioErrInvalidScope;
    if (element != 0 || !value)
        return kAudioErrInvalidElement;
    *value = volume();
    return kAudioOK;
}

// The frame limit goes unused, as the kernel has no buffer of its own. Whether it scales is
// settled here for the kernel's whole life.
std::shared_ptr<RenderKernel> OutputNode::prepare(uint32_t, AudioStatus* status) {
    if (!device_->acceptsFormat(inputFormat())) {
        *status = kAudioErrFormatNotSupported;
        return nullptr;
    }
    *status = kAudioOK;
    return std::make_shared<OutputKernel>(*this, !device_->appliesVolume());
}

} // namespace ondabar::audio
