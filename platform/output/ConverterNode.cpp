#include "platform/output/ConverterNode.h"

#include "platform/audio/Resampler.h"
#include "platform/output/PcmConvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// A rate change: the input is mapped to the output's channels as float, resampled as float, and
// written in the output's sample format. The resampler is warmed up in prepare so that its
// internal buffers have their steady-state size before the render thread uses it.
class ResampleKernel final : public RenderKernel {
public:
    ResampleKernel(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                   uint32_t maxFrames)
        : in_(in)
        , out_(out)
        , maxFrames_(maxFrames)
        , layout_(pcmSampleLayoutOf(in))
        , write_(pcm::writerFor(out))
        , ratio_(in.mSampleRate / out.mSampleRate)
        , input_(static_cast<size_t>(maxFrames) * in.mBytesPerFrame)
        , floats_(static_cast<size_t>(maxFrames) * in.mChannelsPerFrame)
        , mapped_(static_cast<size_t>(maxFrames) * out.mChannelsPerFrame) {
        // Room for what one pull of input can yield on top of what is still waiting.
        capacityFrames_ = static_cast<uint32_t>(static_cast<size_t>(maxFrames) * 2 +
                                                static_cast<size_t>(std::ceil(maxFrames / ratio_)) + 1024);
        fifo_.assign(static_cast<size_t>(capacityFrames_) * out.mChannelsPerFrame, 0.0f);
    }

    bool init() {
        std::string error;
        resampler_ = Resampler::create(in_.mSampleRate, out_.mSampleRate, out_.mChannelsPerFrame, error);
        if (!resampler_)
            return false;
        // Warm-up with silence, so that the library's buffers reach their steady-state size here
        // and not on the render thread. It is neither flushed nor reset afterwards (that would
        // release them): the first real output follows the few milliseconds of silence it holds.
        std::fill(mapped_.begin(), mapped_.end(), 0.0f);
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t frames = i % 8 == 0 ? maxFrames_ : 16 + (i * 37) % std::max(maxFrames_, 17u);
            resampleAll(mapped_.data(), std::min(frames, maxFrames_));
            fifoFrames_ = 0;
        }
        return true;
    }

    // Output is collected in a FIFO: each pull of input yields about as many output frames as
    // are still missing; what a pull yields beyond that waits for the next call. For an offline
    // device only the audio of a pull is resampled, and a pull that brings none ends the block
    // as a dropped one, keeping the FIFO and the resampler for the block asked for again.
    void process(RenderInput& input, uint32_t frames, void* destination, RenderPass& pass) noexcept override {
        const uint32_t channels = out_.mChannelsPerFrame;
        const bool offline = pass.isOffline();
        bool dropped = false;
        bool audio = fifoHasAudio_;
        for (int round = 0; fifoFrames_ < frames && round < 64; ++round) {
            const double wanted = std::ceil(static_cast<double>(frames - fifoFrames_) * ratio_) + 8;
            auto pullFrames =
                static_cast<uint32_t>(std::clamp(wanted, 16.0, static_cast<double>(maxFrames_)));
            // Never more than the FIFO has room for once resampled.
            const uint32_t room = capacityFrames_ - fifoFrames_;
            while (pullFrames > 16 && std::ceil(pullFrames / ratio_) + 64 > room)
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
            pcm::remapChannels(floats_.data(), in_.mChannelsPerFrame, mapped_.data(), channels, fed);
            resampleAll(mapped_.data(), fed);
            if (offline && fed < pullFrames)
                break; // the end of the source's audio
        }
        auto* out = static_cast<uint8_t*>(destination);
        const size_t bpf = out_.mBytesPerFrame;
        if (dropped && fifoFrames_ < frames) {
            std::memset(out, 0, static_cast<size_t>(frames) * bpf);
            pass.flags |= kRenderFlagOutputIsSilence;
            pass.audioFrames = 0;
            fifoHasAudio_ = audio;
            return;
        }
        const uint32_t taken = std::min(frames, fifoFrames_);
        write_(fifo_.data(), destination, taken * channels);
        std::memmove(fifo_.data(), fifo_.data() + static_cast<size_t>(taken) * channels,
                     static_cast<size_t>(fifoFrames_ - taken) * channels * sizeof(float));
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
    // Resamples all of `frames` into the FIFO (whatever finds no room there is dropped). The
    // resampler is given small blocks of bounded size: its buffers then keep the size the
    // warm-up gave them, whatever the sizes of the pulls.
    void resampleAll(const float* samples, uint32_t frames) {
        constexpr size_t kInputBlockFrames = 256;
        constexpr size_t kOutputBlockFrames = 1024;
        const uint32_t channels = out_.mChannelsPerFrame;
        size_t left = frames;
        while (left > 0 && fifoFrames_ < capacityFrames_) {
            size_t consumed = 0;
            const size_t room = std::min<size_t>(capacityFrames_ - fifoFrames_, kOutputBlockFrames);
            const size_t produced =
                resampler_->process(samples, std::min(left, kInputBlockFrames), consumed,
                                    fifo_.data() + static_cast<size_t>(fifoFrames_) * channels, room);
            fifoFrames_ += static_cast<uint32_t>(produced);
            samples += consumed * channels;
            left -= consumed;
            if (consumed == 0 && produced == 0)
                break;
        }
    }

    const AudioStreamBasicDescription in_, out_;
    const uint32_t maxFrames_;
    const PcmSampleLayout layout_;
    const pcm::WriteFunction write_;
    const double ratio_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> fifo_; // output frames not yet handed on, as float
    uint32_t capacityFrames_ = 0;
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
