#pragma once

// Sample-rate conversion of interleaved float audio, on libsoxr (its high-quality setting: 20 bits
// of precision, linear phase, the pass band kept to 91 % of the lower rate's Nyquist frequency).
// The library is opened on the first use, so a process that only meets 44.1 kHz audio never
// maps it.
//
// Until flush() is called the resampler holds back the last few milliseconds of its input (its
// filter and transform block): up to about 6 ms from 48 kHz, 13 ms from 22.05 kHz, 45 ms from
// 8 kHz.
//
// Threads: a Resampler is used by one thread at a time. process() and flush() take no locks and
// never log; process() allocates only while the library's internal buffers grow to the blocks it
// is given, so a real-time user warms one up with blocks of the sizes it will use first. flush()
// and reset() release those buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ondabar::audio {

class Resampler {
public:
    // A resampler from `inputRate` to `outputRate` for `channels` interleaved channels, or null
    // when the rates or the channel count are unusable or the library cannot be opened; `error`
    // says why.
    static std::unique_ptr<Resampler> create(double inputRate, double outputRate, uint32_t channels,
                                             std::string& error);
    // Whether the library can be opened (opens it on the first call).
    static bool isAvailable(std::string& error);

    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Resamples up to `inputFrames` frames of `input` into at most `outputCapacityFrames` frames
    // of `output`; returns the frames written and sets `consumedFrames` to the input frames taken.
    // Input may be left over when the output has no room for it: offer the rest again.
    size_t process(const float* input, size_t inputFrames, size_t& consumedFrames, float* output,
                   size_t outputCapacityFrames);
    // The end of the input: writes what the filter still holds; call until it returns 0. The
    // resampler then starts afresh.
    size_t flush(float* output, size_t outputCapacityFrames);
    // Forgets everything in flight (the input jumps).
    void reset();

    uint32_t channels() const { return channels_; }
    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }

    struct Handle;

private:
    Resampler(Handle* handle, double inputRate, double outputRate, uint32_t channels);

    Handle* handle_;
    double inputRate_;
    double outputRate_;
    uint32_t channels_;
    bool flushing_ = false;
};

} // namespace ondabar::audio
