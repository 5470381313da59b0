#include "platform/output/MixerNode.h"

#include "platform/output/PcmConvert.h"
#include "platform/realtime/GainRamp.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondabar::audio {
namespace {

class MixerKernel final : public RenderKernel {
public:
    MixerKernel(const MixerNode& node, const AudioStreamBasicDescription& in, uint32_t maxFrames)
        : node_(node)
        , in_(in)
        , layout_(pcmSampleLayoutOf(in))
        , input_(static_cast<size_t>(maxFrames) * in.mBytesPerFrame)
        , floats_(static_cast<size_t>(maxFrames) * in.mChannelsPerFrame)
        , ramp_(node.targetGain()) {}

    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override {
        input.pull(frames, input_.data(), pass);
        auto* out = static_cast<float*>(destination);
        if (pass.isDropped()) {
            // The device asks for this block again: the ramp stays where it is.
            std::fill(out, out + static_cast<size_t>(frames) * 2, 0.0f);
            return;
        }
        pcmSamplesToFloat(layout_, input_.data(), frames * in_.mChannelsPerFrame, floats_.data());
        pcm::remapChannels(floats_.data(), in_.mChannelsPerFrame, out, 2, frames);
        ramp_.apply(node_.targetGain(), out, frames, 2);
    }

    void reset() noexcept override { ramp_.reset(node_.targetGain()); }

private:
    const MixerNode& node_;
    const AudioStreamBasicDescription in_;
    const PcmSampleLayout layout_;
    std::vector<uint8_t> input_;
    std::vector<float> floats_;
    realtime::GainRamp ramp_; // render thread only
};

bool validVolumeScope(AudioUnitScope scope) {
    return scope == kUnitScopeInput || scope == kUnitScopeOutput;
}

} // namespace

MixerNode::MixerNode() {
    storeFormat(kUnitScopeInput, float32Format(kCanonicalSampleRate, kCanonicalChannelCount));
    storeFormat(kUnitScopeOutput, float32Format(kCanonicalSampleRate, kCanonicalChannelCount));
}

bool MixerNode::acceptsFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) const {
    if (!isSupportedPcmFormat(format))
        return false;
    if (scope == kUnitScopeOutput)
        return isFloat32Format(format) && format.mChannelsPerFrame == 2;
    // An input rate other than the output's is refused: with the output at 44100, a 48000 input
    // passes only once the output has moved to 48000.
    const bool s16 = !(format.mFormatFlags & kFormatFlagIsFloat) && format.mBitsPerChannel == 16;
    return (s16 || isFloat32Format(format)) && format.mChannelsPerFrame <= 2 &&
           format.mSampleRate == outputFormat().mSampleRate;
}

void MixerNode::formatChanged(AudioUnitScope scope) {
    if (scope != kUnitScopeOutput)
        return;
    // The input runs at the output's rate.
    AudioStreamBasicDescription in = inputFormat();
    in.mSampleRate = outputFormat().mSampleRate;
    storeFormat(kUnitScopeInput, in);
}

AudioStatus MixerNode::setProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element,
                                   const void* data, uint32_t sizeBytes) {
    return AudioUnit::setProperty(id, scope, element, data, sizeBytes);
}

AudioStatus MixerNode::getProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element, void* data,
                                   uint32_t* ioSizeBytes) const {
    return AudioUnit::getProperty(id, scope, element, data, ioSizeBytes);
}

AudioStatus MixerNode::setParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                    float value) {
    if (id != kMixerParamVolume)
        return kAudioErrInvalidParameter;
    if (!validVolumeScope(scope))
        return kAudioErrInvalidScope;
    if (element != 0)
        return kAudioErrInvalidElement;
    // std::clamp would let a NaN through, and the gain would spread it to the samples.
    if (!std::isfinite(value))
        return kAudioErrInvalidPropertyValue;
    // Each volume may reach 2, so the two together can amplify up to 4 times.
    value = std::clamp(value, 0.0f, 2.0f);
    (scope == kUnitScopeInput ? inputVolume_ : outputVolume_).store(value, std::memory_order_relaxed);
    return kAudioOK;
}

AudioStatus MixerNode::getParameter(AudioUnitParameterId id, AudioUnitScope scope, uint32_t element,
                                    float* value) const {
    if (id != kMixerParamVolume)
        return kAudioErrInvalidParameter;
    if (!validVolumeScope(scope))
        return kAudioErrInvalidScope;
    if (element != 0 || !value)
        return kAudioErrInvalidElement;
    *value = (scope == kUnitScopeInput ? inputVolume_ : outputVolume_).load(std::memory_order_relaxed);
    return kAudioOK;
}

// The status is written on both paths, so the pointer must not be null.
std::shared_ptr<RenderKernel> MixerNode::prepare(uint32_t maxFrames, AudioStatus* status) {
    const AudioStreamBasicDescription in = inputFormat();
    if (!acceptsFormat(kUnitScopeInput, in)) {
        *status = kAudioErrFormatNotSupported;
        return nullptr;
    }
    *status = kAudioOK;
    return std::make_shared<MixerKernel>(*this, in, maxFrames);
}

} // namespace ondabar::audio
