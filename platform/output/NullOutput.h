#pragma once

// An output device that discards its sound, paced by the monotonic clock: its render thread asks
// for one block of `blockFrames` every blockFrames / 44100 seconds while started, like a sound
// card would. For machines without a sound server, and for tests.

#include "platform/output/PacedOutput.h"

namespace ondabar::audio {

class NullOutput final : public PacedOutput {
public:
    explicit NullOutput(uint32_t blockFrames = 1024, bool fast = false)
        : PacedOutput(blockFrames, fast) {}
    ~NullOutput() override { close(); }
    std::string_view name() const override { return "null"; }

private:
    bool openSink() override { return true; }
    void consume(const int16_t*, uint32_t) noexcept override {}
    void closeSink() override {}
};

} // namespace ondabar::audio
