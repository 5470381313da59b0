#include "platform/output/OutputNode.h"

#include "platform/realtime/GainRamp.h"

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
        , ramp_(node.volume()) {}

    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override {
        input.pull(frames, destination, pass);
        if (!softwareVolume_ || pass.isDropped())
            return;
        ramp_.apply(node_.volume(), static_cast<int16_t*>(destination), frames, kCanonicalChannelCount);
    }
    void reset() noexcept override { ramp_.reset(node_.volume()); }

private:
    const OutputNode& node_;
    const bool softwareVolume_;
    realtime::GainRamp ramp_; // render thread only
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
