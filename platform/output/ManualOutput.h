#pragma once

// An output device for tests: no thread of its own. The test calls `render` with the frame counts
// it chooses; each call runs one render cycle of the graph on the calling thread (which is then
// the render thread) and returns the PCM the device would have played. While stopped, `render`
// returns silence without calling the graph, as a stopped device plays nothing.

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

    bool isOpen() const { return source_ != nullptr; }
    // Number of renderOutput calls made so far.
    uint64_t renderCalls() const { return renderCalls_; }

private:
    OutputRenderSource* source_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<float> volume_{1.0f};
    uint32_t maximumFrames_ = 4096;
    double sampleTime_ = 0;
    uint64_t renderCalls_ = 0;
};

} // namespace ondabar::audio
