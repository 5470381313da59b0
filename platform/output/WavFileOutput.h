#pragma once

// An output device that writes exactly the frames it renders to a WAV file (44.1 kHz, signed
// 16-bit, stereo). The header's sizes are patched whenever the device stops and when it closes,
// so a stopped device leaves a valid file. Paced like a sound card by default; with `fast` it
// renders as fast as the graph can (tests, offline rendering).
//
// The render thread writes the file with write(2) in whole blocks; a write error (a full disk)
// ends the writing, and `close` and `writeFailed` report it.

#include "platform/output/PacedOutput.h"

#include <atomic>
#include <string>

namespace ondabar::audio {

class WavFileOutput final : public PacedOutput {
public:
    explicit WavFileOutput(std::string path, bool fast = false, uint32_t blockFrames = 1024);
    ~WavFileOutput() override { close(); }
    std::string_view name() const override { return "wav"; }

    const std::string& path() const { return path_; }
    // Frames written to the file so far.
    uint64_t framesWritten() const { return framesWritten_.load(std::memory_order_acquire); }
    bool writeFailed() const { return writeFailed_.load(std::memory_order_acquire); }

private:
    bool openSink() override;
    void consume(const int16_t* samples, uint32_t frames) noexcept override;
    void idle() noexcept override;
    void closeSink() override;
    void patchHeader() noexcept;

    std::string path_;
    int fd_ = -1; // render thread while open; control thread in openSink/closeSink
    std::atomic<uint64_t> framesWritten_{0};
    uint64_t framesInHeader_ = UINT64_MAX;
    std::atomic<bool> writeFailed_{false};
};

} // namespace ondabar::audio
