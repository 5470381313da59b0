#include "platform/audio/ConverterOutput.h"

#include "platform/realtime/SampleConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ondabar::audio {
namespace {

// Resampled frames are collected in slices of this many before they are written.
constexpr size_t kResampleSliceFrames = 4096;

} // namespace

void ConverterOutput::begin(int16_t* destination, size_t capacityFrames) {
    destination_ = destination;
    capacity_ = capacityFrames;
    written_ = 0;
    drainHeldOver();
}

size_t ConverterOutput::end() {
    destination_ = nullptr;
    capacity_ = 0;
    return written_;
}

void ConverterOutput::drainHeldOver() {
    const size_t n = std::min(heldFrames_, capacity_ - written_);
    if (n == 0)
        return;
    std::memcpy(destination_ + written_ * kCanonicalChannelCount,
                held_.data() + heldStart_ * kCanonicalChannelCount,
                n * kCanonicalChannelCount * sizeof(int16_t));
    written_ += n;
    heldStart_ += n;
    heldFrames_ -= n;
    if (heldFrames_ == 0)
        heldStart_ = 0;
}

int16_t* ConverterOutput::reserve(size_t maxFrames) {
    if (heldFrames_ == 0 && maxFrames <= capacity_ - written_) {
        reservedDirect_ = true;
        return destination_ + written_ * kCanonicalChannelCount;
    }
    reservedDirect_ = false;
    const size_t end = heldStart_ + heldFrames_;
    if (held_.size() < (end + maxFrames) * kCanonicalChannelCount)
        held_.resize((end + maxFrames) * kCanonicalChannelCount);
    return held_.data() + end * kCanonicalChannelCount;
}

void ConverterOutput::commit(size_t frames) {
    if (reservedDirect_) {
        written_ += frames;
        return;
    }
    // The real count can be far below the reserved maximum, so some or all of these frames may fit
    // after all.
    heldFrames_ += frames;
    drainHeldOver();
}

void ConverterOutput::write(const void* frames, size_t count) {
    if (count == 0)
        return;
    int16_t* at = reserve(count);
    std::memcpy(at, frames, count * kCanonicalChannelCount * sizeof(int16_t));
    commit(count);
}

void ConverterOutput::writeFloat(const float* stereo, size_t count) {
    if (count == 0)
        return;
    int16_t* at = reserve(count);
    realtime::floatToS16(stereo, at, count * kCanonicalChannelCount);
    commit(count);
}

void ConverterOutput::writeResampled(Resampler& resampler, const float* stereo, size_t count) {
    if (resampled_.size() < kResampleSliceFrames * kCanonicalChannelCount)
        resampled_.resize(kResampleSliceFrames * kCanonicalChannelCount);
    while (count > 0) {
        size_t consumed = 0;
        const size_t produced =
            resampler.process(stereo, count, consumed, resampled_.data(), kResampleSliceFrames);
        writeFloat(resampled_.data(), produced);
        stereo += consumed * kCanonicalChannelCount;
        count -= consumed;
        if (consumed == 0 && produced == 0)
            break; // cannot happen with room for output; never spin
    }
}

void ConverterOutput::flushResampler(Resampler& resampler) {
    if (resampled_.size() < kResampleSliceFrames * kCanonicalChannelCount)
        resampled_.resize(kResampleSliceFrames * kCanonicalChannelCount);
    while (const size_t produced = resampler.flush(resampled_.data(), kResampleSliceFrames))
        writeFloat(resampled_.data(), produced);
}

void ConverterOutput::dropHeldOver() {
    heldStart_ = heldFrames_ = 0;
}

} // namespace ondabar::audio
