#pragma once

// An output device for tests and the render benchmark, outside the shipping library: no thread
// of its own. The test calls `render` with the frame counts it chooses; each call runs one render cycle of
// the graph on the calling thread (which is then the render thread) and returns the PCM the device would have
// played. While stopped, `render` returns silence without calling the graph, as a stopped device plays
// nothing.
//
// Each block of at most maximumFramesPerRender frames is one render cycle: a chain without a
// rate change calls its input render callback once per block, with the block's frame count, so
// a test chooses exactly what the callback is asked for. The vector form of `render` allocates
// its result; the pointer form does not.

#include "platform/output/OutputDevice.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ondabar::testing {

class ManualOutput final : public audio::OutputDevice {
public:
    ManualOutput() = default;

    std::string_view name() const override { return "manual"; }
    uint32_t maximumFramesPerRender() const override { return maximumFrames_; }
    // The block limit reported to the graph (default 4096).
    void setMaximumFramesPerRender(uint32_t frames) { maximumFrames_ = frames; }

    audio::AudioStatus open(audio::OutputRenderSource* source) override {
        if (!source)
            return audio::kAudioErrDeviceUnavailable;
        source_ = source;
        sampleTime_ = 0;
        return audio::kAudioOK;
    }
    void close() override {
        running_.store(false, std::memory_order_release);
        source_ = nullptr;
    }
    audio::AudioStatus start() override {
        if (!source_)
            return audio::kAudioErrDeviceUnavailable;
        running_.store(true, std::memory_order_release);
        return audio::kAudioOK;
    }
    audio::AudioStatus stop() override {
        running_.store(false, std::memory_order_release);
        return audio::kAudioOK;
    }
    bool isRunning() const override { return running_.load(std::memory_order_acquire); }
    void setVolume(float linear) override { volume_.store(linear, std::memory_order_relaxed); }
    float volume() const { return volume_.load(std::memory_order_relaxed); }

    // Renders `frames` frames (interleaved s16 stereo, 2 * frames samples). Renders in blocks of
    // at most maximumFramesPerRender, as a device would. Must not be called concurrently with
    // itself or with close.
    std::vector<int16_t> render(uint32_t frames) {
        std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
        render(samples.data(), frames);
        return samples;
    }
    // The same into `samples` (room for 2 * frames); returns the frames taken from the graph
    // (0 when stopped or not open).
    uint32_t render(int16_t* samples, uint32_t frames) {
        uint32_t fromGraph = 0;
        uint32_t done = 0;
        lastAudioFrames_ = 0;
        while (done < frames) {
            const uint32_t block = std::min(maximumFrames_, frames - done);
            int16_t* out = samples + static_cast<size_t>(done) * 2;
            // A stop from inside the render callback takes effect at the next block.
            if (source_ && running_.load(std::memory_order_acquire)) {
                lastAudioFrames_ += source_->renderOutput(out, block, sampleTime_,
                                                          offline_ ? audio::kRenderFlagOfflineRender : 0);
                ++renderCalls_;
                fromGraph += block;
            } else {
                std::memset(out, 0, static_cast<size_t>(block) * audio::kCanonicalBytesPerFrame);
            }
            sampleTime_ += block;
            done += block;
        }
        return fromGraph;
    }

    // Renders as an offline device asks (audio::kRenderFlagOfflineRender): the source may then leave
    // out a block it has no audio for. Default: a device that plays every block.
    void setOffline(bool offline) { offline_ = offline; }
    // The audio frames (see OutputRenderSource::renderOutput) of the last `render` call, summed
    // over its blocks.
    uint32_t lastAudioFrames() const { return lastAudioFrames_; }

    bool isOpen() const { return source_ != nullptr; }
    // Number of renderOutput calls made so far.
    uint64_t renderCalls() const { return renderCalls_; }

private:
    audio::OutputRenderSource* source_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<float> volume_{1.0f};
    uint32_t maximumFrames_ = 4096;
    bool offline_ = false;
    uint32_t lastAudioFrames_ = 0;
    double sampleTime_ = 0;
    uint64_t renderCalls_ = 0;
};

} // namespace ondabar::testing
