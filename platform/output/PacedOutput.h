#pragma once

// The common part of the null and WAV outputs: a render thread of its own that, while started,
// renders blocks of `blockFrames` and hands them to the backend, either paced by the monotonic
// clock (one block per blockFrames / 44100 s at the canonical rate, deadlines kept absolute so the pace does
// not drift) or, with `fast`, offline: one block after the other, as fast as the render source has audio.
//
// Paced, every block is handed on as it comes, silence included: a sound card plays silence
// while the player rebuffers. Offline, the device asks with kRenderFlagOfflineRender and hands on
// only the audio of a block: a block without any is dropped, and the thread waits (for
// renderSourceMayHaveAudio or a few milliseconds, whichever comes first) and asks again; a block
// with audio in its leading frames only (the end of the queue) hands on those frames.
//
// The thread is created by open and ends in close. While stopped, and offline while it waits for
// audio, it sleeps on a condition variable (never taken while rendering). start and stop only flip
// an atomic flag and wake the thread, so both may be called from inside renderOutput.

#include "platform/output/OutputDevice.h"

#include <atomic>
#include <chrono>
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
    // Frames handed to the backend since open.
    uint64_t framesRendered() const { return framesRendered_.load(std::memory_order_acquire); }
    // Blocks dropped because they held no audio (offline only), since open.
    uint64_t blocksWithoutAudio() const { return blocksWithoutAudio_.load(std::memory_order_acquire); }
    void renderSourceMayHaveAudio() override;

protected:
    PacedOutput(uint32_t blockFrames, bool fast);

    // Control thread, in open/close.
    virtual bool openSink() = 0;
    virtual void closeSink() = 0;
    // Render thread: one rendered block.
    virtual void consume(const int16_t* samples, uint32_t frames) noexcept = 0;
    // Render thread: called once each time the device goes from started to stopped.
    virtual void idle() noexcept {}

    // How long an offline device waits for audio before it asks again without a wake-up.
    static constexpr std::chrono::milliseconds kAudioWaitLimit{5};

private:
    void threadBody();
    void waitForAudio();

    const uint32_t blockFrames_;
    const bool fast_;
    OutputRenderSource* source_ = nullptr; // set before the thread starts, cleared after it ends
    std::vector<int16_t> block_;           // render thread only (allocated in open)
    std::thread thread_;
    std::mutex wakeMutex_; // guards the condition waits of the thread and audioSignalled_
    std::condition_variable wake_;
    bool audioSignalled_ = false;              // guarded by wakeMutex_
    std::atomic<bool> waitingForAudio_{false}; // the thread waits for audio (offline)
    std::atomic<bool> running_{false};
    std::atomic<bool> quit_{false};
    std::atomic<uint64_t> framesRendered_{0};
    std::atomic<uint64_t> blocksWithoutAudio_{0};
};

} // namespace ondabar::audio
