/*
 * Drives a sink from a dedicated render thread, which pulls blocks from the source and passes them
 * to consume, at clock speed or as fast as audio comes. open readies the sink, source and buffer
 * before the thread exists, and close joins the thread before it drops source and sink, so
 * rendering needs no lock. Control calls reach the loop through atomic flags; wakeMutex_ and wake_
 * serve its sleeps while stopped or short of audio.
 */
#include "platform/output/PacedOutput.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <cerrno>
#include <ctime>

namespace ondabar::audio {
namespace {

// The deadline is absolute, so a wait cut short by a signal resumes with the same ts and does not
// grow. A deadline already past returns at once.
void sleepUntilNs(uint64_t deadlineNs) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000u);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

// A block of 0 frames would leave the paced deadline at startNs, and the loop would spin without
// sleeping, so 0 becomes 1024.
PacedOutput::PacedOutput(uint32_t blockFrames, bool fast)
    : blockFrames_(blockFrames ? blockFrames : 1024)
    , fast_(fast) {}

// thread_ must be joined by now: destroying a joinable std::thread terminates the program.
PacedOutput::~PacedOutput() {
    // Subclasses close in their destructors, while their sink still exists.
}

AudioStatus PacedOutput::open(OutputRenderSource* source) {
    if (!source)
        return kAudioErrDeviceUnavailable;
    if (thread_.joinable())
        return kAudioOK;
    // A failed sink returns before thread_ exists, so the device still counts as closed and open
    // can be tried again.
    if (!openSink())
        return kAudioErrDeviceUnavailable;
    source_ = source;
    block_.assign(static_cast<size_t>(blockFrames_) * kCanonicalChannelCount, 0);
    quit_.store(false, std::memory_order_release);
    framesRendered_.store(0, std::memory_order_release);
    blocksWithoutAudio_.store(0, std::memory_order_release);
    thread_ = std::thread([this] { threadBody(); });
    return kAudioOK;
}

// Must not be called from inside renderOutput, as the thread cannot join itself.
void PacedOutput::close() {
    if (!thread_.joinable())
        return;
    running_.store(false, std::memory_order_release);
    {
        // Under the mutex, quit_ cannot change between the thread's test of its condition and its
        // sleep, where the notify would be lost.
        std::lock_guard lock(wakeMutex_);
        quit_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    thread_.join();
    source_ = nullptr;
    closeSink();
}

AudioStatus PacedOutput::start() {
    if (!thread_.joinable())
        return kAudioErrDeviceUnavailable;
    if (std::this_thread::get_id() == thread_.get_id()) {
        // From inside renderOutput: the thread is awake and sees the flag after this block.
        running_.store(true, std::memory_order_release);
        return kAudioOK;
    }
    {
        std::lock_guard lock(wakeMutex_);
        running_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    return kAudioOK;
}

AudioStatus PacedOutput::stop() {
    // Never waits: the thread finishes the block it is rendering and then sleeps.
    running_.store(false, std::memory_order_release);
    return kAudioOK;
}

void PacedOutput::renderSourceMayHaveAudio() {
    // A signal that comes just before waitForAudio raises this flag goes unrecorded; the time
    // limit of that wait then makes the thread ask again.
    if (!waitingForAudio_.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard lock(wakeMutex_);
        audioSignalled_ = true;
    }
    wake_.notify_all();
}

void PacedOutput::waitForAudio() {
    std::unique_lock lock(wakeMutex_);
    waitingForAudio_.store(true, std::memory_order_release);
    wake_.wait_for(lock, kAudioWaitLimit, [&] {
        return audioSignalled_ || quit_.load(std::memory_order_acquire) ||
               !running_.load(std::memory_order_acquire);
    });
    audioSignalled_ = false;
    waitingForAudio_.store(false, std::memory_order_release);
}

void PacedOutput::threadBody() {
    bool wasRunning = false;
    uint64_t startNs = 0;
    uint64_t framesSinceStart = 0;
    double sampleTime = 0;
    while (!quit_.load(std::memory_order_acquire)) {
        if (!running_.load(std::memory_order_acquire)) {
            if (wasRunning) {
                wasRunning = false;
                idle();
            }
            std::unique_lock lock(wakeMutex_);
            wake_.wait(lock, [&] {
                return quit_.load(std::memory_order_acquire) || running_.load(std::memory_order_acquire);
            });
            continue;
        }
        if (!wasRunning) {
            wasRunning = true;
            // Each run is paced from its own start, while sampleTime carries on across stop and
            // start and begins at 0 again only with a new thread.
            startNs = monotonicNs();
            framesSinceStart = 0;
        }
        if (fast_) {
            const uint32_t audio =
                source_->renderOutput(block_.data(), blockFrames_, sampleTime, kRenderFlagOfflineRender);
            if (audio == 0) {
                blocksWithoutAudio_.fetch_add(1, std::memory_order_acq_rel);
                waitForAudio();
                continue;
            }
            sampleTime += audio;
            consume(block_.data(), audio);
            framesRendered_.fetch_add(audio, std::memory_order_acq_rel);
            continue;
        }
        source_->renderOutput(block_.data(), blockFrames_, sampleTime);
        sampleTime += blockFrames_;
        consume(block_.data(), blockFrames_);
        framesRendered_.fetch_add(blockFrames_, std::memory_order_acq_rel);
        framesSinceStart += blockFrames_;
        // Taken from the total, so the fraction cut off each block does not add up: at 44100 Hz,
        // 1024 frames give 23219954 ns and 10240 give 232199546.
        const uint64_t deadlineNs =
            startNs + framesSinceStart * 1000000000u / static_cast<uint64_t>(kCanonicalSampleRate);
        const uint64_t nowNs = monotonicNs();
        if (nowNs > deadlineNs + 500000000u) {
            // Far behind (the machine stalled): start the pace afresh instead of racing to catch up.
            startNs = nowNs;
            framesSinceStart = 0;
            continue;
        }
        // After a lag of up to half a second this returns at once, and blocks follow without a
        // pause until the deadline is ahead again.
        sleepUntilNs(deadlineNs);
    }
    if (wasRunning)
        idle();
}

} // namespace ondabar::audio
