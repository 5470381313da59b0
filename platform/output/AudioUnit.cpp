/*
 * Implements the part of an audio unit that does not depend on its kind: format checks, the
 * property calls, and storage for the input format, output format and slice limit. A proposed
 * format passes from setProperty to the subclass's acceptsFormat, then to storeFormat, and last to
 * the formatChanged hook, so a refused format changes nothing here. Both formats share one spin
 * lock, held just for the copy in or out, while the slice limit is a separate atomic. New values
 * are merely recorded here; no kernel is rebuilt by these calls.
 */
#include "platform/output/AudioUnit.h"

#include <cstring>
#include <mutex>

namespace ondabar::audio {
namespace {

// A scoped hold of the unit's format spin lock.
class FormatGuard {
public:
    // Spins until test_and_set returns false, which means this thread has set the flag. The
    // acquire here pairs with the release in the destructor, so the holder sees the formats the
    // last holder wrote. The lock is not recursive: taking it again on the same thread would spin
    // forever, so keep the guarded sections to a plain copy.
    explicit FormatGuard(std::atomic_flag& flag)
        : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~FormatGuard() { flag_.clear(std::memory_order_release); }
    FormatGuard(const FormatGuard&) = delete;
    FormatGuard& operator=(const FormatGuard&) = delete;

private:
    std::atomic_flag& flag_;
};

bool validScope(AudioUnitScope scope) {
    return scope == kUnitScopeInput || scope == kUnitScopeOutput;
}

} // namespace

// Each test rules out one property, and the last ties the sizes together. For 16-bit stereo,
// mBytesPerFrame must be 2 * (16 / 8) = 4.
bool isSupportedPcmFormat(const AudioStreamBasicDescription& f) {
    if (f.mFormatID != kFormatLinearPCM)
        return false;
    if (f.mFormatFlags & (kFormatFlagIsBigEndian | kFormatFlagIsNonInterleaved | kFormatFlagIsAlignedHigh))
        return false;
    if (!(f.mFormatFlags & kFormatFlagIsPacked))
        return false;
    if (f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > 8)
        return false;
    // Written as a negated range so that a NaN rate, for which both comparisons are false, is
    // refused too.
    if (!(f.mSampleRate >= 8000.0 && f.mSampleRate <= 384000.0))
        return false;
    if (f.mFramesPerPacket != 1 || f.mBytesPerFrame != f.mBytesPerPacket)
        return false;
    const bool isFloat = f.mFormatFlags & kFormatFlagIsFloat;
    const bool isSigned = f.mFormatFlags & kFormatFlagIsSignedInteger;
    // Equal flags mean either both set, which is contradictory, or neither set, which is unsigned
    // integer PCM; both are refused. After this, exactly one of the two width checks below
    // applies.
    if (isFloat == isSigned)
        return false;
    if (isFloat && f.mBitsPerChannel != 32 && f.mBitsPerChannel != 64)
        return false;
    if (isSigned && f.mBitsPerChannel != 16 && f.mBitsPerChannel != 32)
        return false;
    return f.mBytesPerFrame == f.mChannelsPerFrame * (f.mBitsPerChannel / 8);
}

bool isFloat32Format(const AudioStreamBasicDescription& f) {
    return isSupportedPcmFormat(f) && (f.mFormatFlags & kFormatFlagIsFloat) && f.mBitsPerChannel == 32;
}

// Fills in the sizes from the channel count, so 2 channels give 8 bytes per frame and per packet.
// The arguments are not checked here; isSupportedPcmFormat does that for the result.
AudioStreamBasicDescription float32Format(double sampleRate, uint32_t channels) {
    return AudioStreamBasicDescription{sampleRate,
                                       kFormatLinearPCM,
                                       kFormatFlagIsFloat | kFormatFlagIsPacked,
                                       4 * channels,
                                       1,
                                       4 * channels,
                                       channels,
                                       32,
                                       0};
}

AudioStatus AudioUnit::setProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element,
                                   const void* data, uint32_t sizeBytes) {
    if (!data)
        return kAudioErrInvalidPropertyValue;
    switch (id) {
    case kUnitPropertyStreamFormat: {
        if (!validScope(scope))
            return kAudioErrInvalidScope;
        if (element != 0)
            return kAudioErrInvalidElement;
        if (sizeBytes != sizeof(AudioStreamBasicDescription))
            return kAudioErrInvalidPropertySize;
        AudioStreamBasicDescription format;
        // Copying the bytes means `data` need not be aligned for the struct.
        std::memcpy(&format, data, sizeof format);
        if (!acceptsFormat(scope, format))
            return kAudioErrFormatNotSupported;
        storeFormat(scope, format);
        // Runs after storeFormat has released the lock, so a subclass's hook can call inputFormat
        // or outputFormat without deadlocking, and it sees the new format.
        formatChanged(scope);
        return kAudioOK;
    }
    case kUnitPropertySampleRate: {
        if (!validScope(scope))
            return kAudioErrInvalidScope;
        if (element != 0)
            return kAudioErrInvalidElement;
        if (sizeBytes != sizeof(double))
            return kAudioErrInvalidPropertySize;
        double rate;
        std::memcpy(&rate, data, sizeof rate);
        // Changes the rate alone: setting 48000 on a 44100 Hz stereo format keeps its channels and
        // sample type. Reading and storing are two separate lock holds, so this relies on one
        // setter at a time per unit; a format set in between would be overwritten.
        AudioStreamBasicDescription format = scope == kUnitScopeInput ? inputFormat() : outputFormat();
        format.mSampleRate = rate;
        if (!acceptsFormat(scope, format))
            return kAudioErrFormatNotSupported;
        storeFormat(scope, format);
        formatChanged(scope);
        return kAudioOK;
    }
    case kUnitPropertyMaximumFramesPerSlice: {
        if (scope != kUnitScopeGlobal)
            return kAudioErrInvalidScope;
        if (sizeBytes != sizeof(uint32_t))
            return kAudioErrInvalidPropertySize;
        uint32_t frames;
        std::memcpy(&frames, data, sizeof frames);
        if (frames == 0 || frames > 65536)
            return kAudioErrInvalidPropertyValue;
        // Relaxed order is enough because no other data is published through this value.
        maximumFramesPerSlice_.store(frames, std::memory_order_relaxed);
        return kAudioOK;
    }
    case kUnitPropertyElementCount: {
        if (!validScope(scope))
            return kAudioErrInvalidScope;
        if (sizeBytes != sizeof(uint32_t))
            return kAudioErrInvalidPropertySize;
        uint32_t count;
        std::memcpy(&count, data, sizeof count);
        // Every unit here has exactly one bus per scope.
        return count == 1 ? kAudioOK : kAudioErrInvalidPropertyValue;
    }
    default:
        return kAudioErrInvalidProperty;
    }
}

AudioStatus AudioUnit::getProperty(AudioUnitPropertyId id, AudioUnitScope scope, uint32_t element, void* data,
                                   uint32_t* ioSizeBytes) const {
    if (!data || !ioSizeBytes)
        return kAudioErrInvalidPropertyValue;
    // The size needed comes from the argument's type, so callers must pass exactly the property's
    // type. A larger buffer is accepted and *ioSizeBytes is lowered to the bytes written; when the
    // room is too small, neither the buffer nor the size is touched.
    auto copyOut = [&](const auto& value) -> AudioStatus {
        if (*ioSizeBytes < sizeof value)
            return kAudioErrInvalidPropertySize;
        std::memcpy(data, &value, sizeof value);
        *ioSizeBytes = sizeof value;
        return kAudioOK;
    };
    switch (id) {
    case kUnitPropertyStreamFormat:
        if (!validScope(scope))
            return kAudioErrInvalidScope;
        if (element != 0)
            return kAudioErrInvalidElement;
        return copyOut(scope == kUnitScopeInput ? inputFormat() : outputFormat());
    case kUnitPropertySampleRate:
        if (!validScope(scope))
            return kAudioErrInvalidScope;
        if (element != 0)
            return kAudioErrInvalidElement;
        return copyOut((scope == kUnitScopeInput ? inputFormat() : outputFormat()).mSampleRate);
    case kUnitPropertyMaximumFramesPerSlice:
        if (scope != kUnitScopeGlobal)
            return kAudioErrInvalidScope;
        return copyOut(maximumFramesPerSlice());
    case kUnitPropertyElementCount:
        if (!validScope(scope))
            return kAudioErrInvalidScope;
        return copyOut(uint32_t{1});
    default:
        return kAudioErrInvalidProperty;
    }
}

// The base has no parameters and refuses every id; a unit that has some overrides this and
// getParameter.
AudioStatus AudioUnit::setParameter(AudioUnitParameterId, AudioUnitScope, uint32_t, float) {
    return kAudioErrInvalidParameter;
}

AudioStatus AudioUnit::getParameter(AudioUnitParameterId, AudioUnitScope, uint32_t, float*) const {
    return kAudioErrInvalidParameter;
}

// Returns a copy made under the lock, so the caller holds a consistent format that later changes
// do not affect.
AudioStreamBasicDescription AudioUnit::inputFormat() const {
    FormatGuard guard(formatLock_);
    return inputFormat_;
}

AudioStreamBasicDescription AudioUnit::outputFormat() const {
    FormatGuard guard(formatLock_);
    return outputFormat_;
}

uint32_t AudioUnit::maximumFramesPerSlice() const {
    return maximumFramesPerSlice_.load(std::memory_order_relaxed);
}

// The struct spans several words, so it is assigned under the lock to keep readers from seeing a
// mix of old and new fields. It does no validation: callers run acceptsFormat first.
void AudioUnit::storeFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) {
    FormatGuard guard(formatLock_);
    (scope == kUnitScopeInput ? inputFormat_ : outputFormat_) = format;
}

} // namespace ondabar::audio
