#include "platform/output/ConverterNode.h"

#include "platform/output/PcmConvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace ondabar::audio {
namespace {

// Identical formats: the input is pulled straight into the output.
class PassThroughKernel final : public RenderKernel {
public:
    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override {
        input.pull(frames, destination, pass);
    }
};

// Sample format and channels at one rate: input -> float -> remapped float -> output.
class FormatKernel final : public RenderKernel {
public:
    FormatKernel(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                 uint32_t maxFrames)
        : in_(in)
        , out_(out)
        , layout_(pcmSampleLayoutOf(in))
        , write_(pcm::writerFor(out))
        , input_(static_cast<size_t>(maxFrames) * in.mBytesPerFrame)
        , floats_(static_cast<size_t>(maxFrames) * in.mChannelsPerFrame)
        , mapped_(static_cast<size_t>(maxFrames) * out.mChannelsPerFrame) {}

    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override {
        input.pull(frames, input_.data(), pass);
        pcmSamplesToFloat(layout_, input_.data(), frames * in_.mChannelsPerFrame, floats_.data());
        const float* mapped = floats_.data();
        if (in_.mChannelsPerFrame != out_.mChannelsPerFrame) {
            pcm::remapChannels(floats_.data(), in_.mChannelsPerFrame, mapped_.data(), out_.mChannelsPerFrame,
                               frames);
            mapped = mapped_.data();
        }
        write_(mapped, destination, frames * out_.mChannelsPerFrame);
    }

private:
    const AudioStreamBasicDescription in_, out_;
    const PcmSampleLayout layout_;
    const pcm::WriteFunction write_;
    std::vector<uint8_t> input_;
    std::vector<float> floats_;
    std::vector<float> mapped_;
};

AVSampleFormat avFormat(const AudioStreamBasicDescription& f) {
    if (f.mFormatFlags & kFormatFlagIsFloat)
        return f.mBitsPerChannel == 64 ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_FLT;
    return f.mBitsPerChannel == 32 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
}

// A rate change: the input is mapped to the output's channels as float, then libswresample
// resamples it and writes the output's sample format. The resampler is warmed up in prepare so
// that its internal buffers have their steady-state size before the render thread uses it.
class ResampleKernel final : public RenderKernel {
public:
    ResampleKernel(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                   uint32_t maxFrames)
        : in_(in)
        , out_(out)
        , maxFrames_(maxFrames)
        , layout_(pcmSampleLayoutOf(in))
        , ratio_(in.mSampleRate / out.mSampleRate)
        , input_(static_cast<size_t>(maxFrames) * in.mBytesPerFrame)
        , floats_(static_cast<size_t>(maxFrames) * in.mChannelsPerFrame)
        , mapped_(static_cast<size_t>(maxFrames) * out.mChannelsPerFrame) {
        const auto capacityFrames =
            static_cast<size_t>(maxFrames) * 2 + static_cast<size_t>(std::ceil(64 / ratio_)) + 1024;
        fifo_.assign(capacityFrames * out.mBytesPerFrame, 0);
    }

    ~ResampleKernel() override { swr_free(&swr_); }

    bool init() {
        AVChannelLayout layout;
        av_channel_layout_default(&layout, static_cast<int>(out_.mChannelsPerFrame));
        const int rc =
            swr_alloc_set_opts2(&swr_, &layout, avFormat(out_), static_cast<int>(out_.mSampleRate), &layout,
                                AV_SAMPLE_FMT_FLT, static_cast<int>(in_.mSampleRate), 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (rc < 0 || !swr_ || swr_init(swr_) < 0)
            return false;
        // Warm-up with silence, drained, so the first real slices do not grow buffers.
        std::vector<uint8_t> out(static_cast<size_t>(maxFrames_) * out_.mBytesPerFrame * 4 + 4096);
        std::fill(mapped_.begin(), mapped_.end(), 0.0f);
        for (int round = 0; round < 2; ++round) {
            const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(mapped_.data())};
            uint8_t* outPlanes[1] = {out.data()};
            const int outRoom = static_cast<int>(out.size() / out_.mBytesPerFrame);
            if (swr_convert(swr_, outPlanes, outRoom, inPlanes, static_cast<int>(maxFrames_)) < 0)
                return false;
            while (swr_convert(swr_, outPlanes, outRoom, inPlanes, 0) > 0) {
            }
        }
        return true;
    }

    // Output is collected in a FIFO: each pull of input yields about as many output frames as
    // are still missing; what a pull yields beyond that waits for the next call. For an offline
    // device only the audio of a pull is resampled, and a pull that brings none ends the block
    // as a dropped one, keeping the FIFO and the resampler for the block asked for again.
    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override {
        const uint32_t bpf = out_.mBytesPerFrame;
        const auto capacity = static_cast<uint32_t>(fifo_.size() / bpf);
        const bool offline = pass.isOffline();
        bool dropped = false;
        bool audio = fifoHasAudio_;
        for (int round = 0; fifoFrames_ < frames && round < 64; ++round) {
            const uint32_t room = capacity - fifoFrames_;
            const double wanted = std::ceil(static_cast<double>(frames - fifoFrames_) * ratio_) + 8;
            auto pullFrames =
                static_cast<uint32_t>(std::clamp(wanted, 16.0, static_cast<double>(maxFrames_)));
            while (pullFrames > 16 &&
                   swr_get_out_samples(swr_, static_cast<int>(pullFrames)) > static_cast<int>(room))
                pullFrames /= 2;
            RenderPass pulled{pass.flags & kRenderFlagOfflineRender, 0};
            input.pull(pullFrames, input_.data(), pulled);
            if (pulled.isDropped()) {
                dropped = true;
                break;
            }
            audio |= !pulled.isSilence();
            const uint32_t fed = offline ? pulled.audioFrames : pullFrames;
            pcmSamplesToFloat(layout_, input_.data(), fed * in_.mChannelsPerFrame, floats_.data());
            pcm::remapChannels(floats_.data(), in_.mChannelsPerFrame, mapped_.data(), out_.mChannelsPerFrame,
                               fed);
            const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(mapped_.data())};
            uint8_t* outPlanes[1] = {fifo_.data() + static_cast<size_t>(fifoFrames_) * bpf};
            const int got =
                swr_convert(swr_, outPlanes, static_cast<int>(room), inPlanes, static_cast<int>(fed));
            if (got < 0)
                break;
            fifoFrames_ += static_cast<uint32_t>(got);
            if (offline && fed < pullFrames)
                break; // the end of the source's audio
        }
        auto* out = static_cast<uint8_t*>(destination);
        if (dropped && fifoFrames_ < frames) {
            std::memset(out, 0, static_cast<size_t>(frames) * bpf);
            pass.flags |= kRenderFlagOutputIsSilence;
            pass.audioFrames = 0;
            fifoHasAudio_ = audio;
            return;
        }
        const uint32_t taken = std::min(frames, fifoFrames_);
        std::memcpy(out, fifo_.data(), static_cast<size_t>(taken) * bpf);
        std::memmove(fifo_.data(), fifo_.data() + static_cast<size_t>(taken) * bpf,
                     static_cast<size_t>(fifoFrames_ - taken) * bpf);
        fifoFrames_ -= taken;
        if (taken < frames)
            std::memset(out + static_cast<size_t>(taken) * bpf, 0, static_cast<size_t>(frames - taken) * bpf);
        if (audio) {
            pass.flags &= ~kRenderFlagOutputIsSilence;
            pass.audioFrames = offline ? taken : frames;
        } else {
            pass.flags |= kRenderFlagOutputIsSilence;
            pass.audioFrames = 0;
        }
        fifoHasAudio_ = audio && fifoFrames_ > 0;
    }

private:
    const AudioStreamBasicDescription in_, out_;
    const uint32_t maxFrames_;
    const PcmSampleLayout layout_;
    const double ratio_;
    SwrContext* swr_ = nullptr;
    std::vector<uint8_t> fifo_; // output frames not yet handed on
    uint32_t fifoFrames_ = 0;
    bool fifoHasAudio_ = false; // the FIFO holds resampled audio, not only silence
    std::vector<uint8_t> input_;
    std::vector<float> floats_;
    std::vector<float> mapped_;
};

} // namespace

bool ConverterNode::acceptsFormat(AudioUnitScope, const AudioStreamBasicDescription& format) const {
    return isSupportedPcmFormat(format);
}

std::shared_ptr<RenderKernel> ConverterNode::prepare(uint32_t maxFrames, AudioStatus* status) {
    const AudioStreamBasicDescription in = inputFormat();
    const AudioStreamBasicDescription out = outputFormat();
    *status = kAudioOK;
    if (sameFormat(in, out))
        return std::make_shared<PassThroughKernel>();
    if (in.mSampleRate == out.mSampleRate)
        return std::make_shared<FormatKernel>(in, out, maxFrames);
    auto kernel = std::make_shared<ResampleKernel>(in, out, maxFrames);
    if (!kernel->init()) {
        *status = kAudioErrPrepareFailed;
        return nullptr;
    }
    return kernel;
}

} // namespace ondabar::audio
