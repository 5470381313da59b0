#pragma once

// An output device for tests: no thread of its own. The test calls `render` with the frame counts
// it chooses; each call runs one render cycle of the graph on the calling thread (which is then
// the render thread) and returns the PCM the device would have played. While stopped, `render`
// returns silence without calling the graph, as a stopped device plays nothing.
//
// Each block of at most maximumFramesPerRender frames is one render cycle: a chain without a
// rate change calls its input render callback once per block, with the block's frame count, so
// a test chooses exactly what the callback is asked for. The vector form of `render` allocates
// its result; the pointer form does not.

#include "platform/output/OutputDevice.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace ondabar::audio {

class ManualOutput final : public OutputDevice {
public:
    ManualOutput() = default;

    std::string_view name() const override { return "manual"; }
    uint32_t maximumFramesPerRender() const override { return maximumFrames_; }
    // The block limit reported to the graph (default 4096).
    void setMaximumFramesPerRender(uint32_t frames) { maximumFrames_ = frames; }

    AudioStatus open(OutputRenderSource* source) override;
    void close() override;
    AudioStatus start() override;
    AudioStatus stop() override;
    bool isRunning() const override { return running_.load(std::memory_order_acquire); }
    void setVolume(float linear) override { volume_.store(linear, std::memory_order_relaxed); }
    float volume() const { return volume_.load(std::memory_order_relaxed); }

    // Renders `frames` frames (interleaved s16 stereo, 2 * frames samples). Renders in blocks of
    // at most maximumFramesPerRender, as a device would. Must not be called concurrently with
    // itself or with close.
    std::vector<int16_t> render(uint32_t frames);
    // The same into `samples` (room for 2 * frames); returns the frames taken from the graph
    // (0 when stopped or not open).
    uint32_t render(int16_t* samples, uint32_t frames);

    // Renders as an offline device asks (kRenderFlagOfflineRender): the source may then leave
    // out a block it has no audio for. Default: a device that plays every block.
    void setOffline(bool offline) { offline_ = offline; }
    // The audio frames (see OutputRenderSource::renderOutput) of the last `render` call, summed
    // over its blocks.
    uint32_t lastAudioFrames() const { return lastAudioFrames_; }

    bool isOpen() const { return source_ != nullptr; }
    // Number of renderOutput calls made so far.
    uint64_t renderCalls() const { return renderCalls_; }

private:
    OutputRenderSource* source_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<float> volume_{1.0f};
    uint32_t maximumFrames_ = 4096;
    bool offline_ = false;
    uint32_t lastAudioFrames_ = 0;
    double sampleTime_ = 0;
    uint64_t renderCalls_ = 0;
};

} // namespace ondabar::audio
