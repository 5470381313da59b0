#pragma once

// Where a converter's decoders put canonical frames (44.1 kHz, s16, interleaved stereo): straight
// into the caller's buffer of the current fill while they fit, the rest into a held-over store
// that tops up the next fill before anything else is decoded. Also the conversions every decoder
// needs on the way in: float to s16, and float at another rate through a resampler.
//
// Used by one converter on its thread; no locks.

#include "platform/audio/AudioTypes.h"
#include "platform/audio/Resampler.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondabar::audio {

class ConverterOutput {
public:
    // A fill begins: held-over frames go into `destination` first.
    void begin(int16_t* destination, size_t capacityFrames);
    // The fill ends; returns the frames written into the caller's buffer.
    size_t end();

    size_t framesWritten() const { return written_; }
    // Room left in the caller's buffer (0 while frames are held over).
    size_t roomFrames() const { return heldFrames_ > 0 ? 0 : capacity_ - written_; }
    bool isFull() const { return written_ >= capacity_; }

    // Room for up to `maxFrames` frames: in the caller's buffer when they surely fit there, else
    // in the held-over store. commit() says how many were written.
    int16_t* reserve(size_t maxFrames);
    void commit(size_t frames);

    // Copies canonical frames (native-endian s16 pairs; `frames` may be unaligned).
    void write(const void* frames, size_t count);
    // Converts interleaved stereo float in [-1, 1] to s16 (rounded, clipped).
    void writeFloat(const float* stereo, size_t count);
    // Resamples interleaved stereo float to 44.1 kHz and writes it; all of `stereo` is taken.
    void writeResampled(Resampler& resampler, const float* stereo, size_t count);
    // Writes what `resampler` still holds (the end of a stream).
    void flushResampler(Resampler& resampler);

    // Forgets the held-over frames (the input jumps).
    void dropHeldOver();

private:
    void drainHeldOver();

    int16_t* destination_ = nullptr;
    size_t capacity_ = 0;
    size_t written_ = 0;
    bool reservedDirect_ = false;

    std::vector<int16_t> held_; // interleaved, from heldStart_
    size_t heldStart_ = 0;
    size_t heldFrames_ = 0;

    std::vector<float> resampled_;
};

} // namespace ondabar::audio
