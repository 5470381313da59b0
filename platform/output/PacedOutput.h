#pragma once

// The common part of the null and WAV outputs: a render thread of its own that, while started,
// renders blocks of `blockFrames` and hands them to the backend, either paced by the monotonic
// clock (one block per blockFrames / 44100 s, deadlines kept absolute so the pace does not drift)
// or, with `fast`, one block after the other.
//
// The thread is created by open and ends in close. While stopped it sleeps on a condition
// variable (the only blocking wait, never taken while rendering). start and stop only flip an
// atomic flag and wake the thread, so both may be called from inside renderOutput.

#include "platform/output/OutputDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ondabar::audio {

class PacedOutput : public OutputDevice {
public:
    ~PacedOutput() override;

    uint32_t maximumFramesPerRender() const override { return blockFrames_; }
    AudioStatus open(OutputRenderSource* source) override;
    void close() override;
    AudioStatus start() override;
    AudioStatus stop() override;
    bool isRunning() const override { return running_.load(std::memory_order_acquire); }
    bool isFast() const { return fast_; }
    // Frames rendered since open.
    uint64_t framesRendered() const { return framesRendered_.load(std::memory_order_acquire); }

protected:
    PacedOutput(uint32_t blockFrames, bool fast);

    // Control thread, in open/close.
    virtual bool openSink() = 0;
    virtual void closeSink() = 0;
    // Render thread: one rendered block.
    virtual void consume(const int16_t* samples, uint32_t frames) noexcept = 0;
    // Render thread: called once each time the device goes from started to stopped.
    virtual void idle() noexcept {}

private:
    void threadBody();

    const uint32_t blockFrames_;
    const bool fast_;
    OutputRenderSource* source_ = nullptr; // set before the thread starts, cleared after it ends
    std::vector<int16_t> block_;           // render thread only (allocated in open)
    std::thread thread_;
    std::mutex wakeMutex_; // guards the condition wait of the idle thread only
    std::condition_variable wake_;
    std::atomic<bool> running_{false};
    std::atomic<bool> quit_{false};
    std::atomic<uint64_t> framesRendered_{0};
};

} // namespace ondabar::audio
