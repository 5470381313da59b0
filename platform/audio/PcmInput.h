#pragma once

// Linear PCM sources of the converter: which layouts are accepted, which of them the resampler
// reads as they are, and the unpacking of the others (big-endian, 24-bit, low-aligned, signed
// 8-bit, unsigned wider than 8 bits) to interleaved float.

#include "platform/audio/AudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ondabar::audio {

struct PcmLayout {
    uint32_t channels = 0;
    uint32_t bytesPerSample = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t bitsPerSample = 0;
    bool isFloat = false;
    bool isBigEndian = false;
    bool isSigned = false;
    bool isAlignedHigh = false;
    // The libswresample sample format that reads these bytes unchanged, or -1 when the samples
    // must be unpacked to float first.
    int directSampleFormat = -1;
};

// The layout of an interleaved linear PCM format, or nothing when the format is malformed or
// not supported (non-interleaved, more than 8 channels, odd widths, absurd rates).
std::optional<PcmLayout> describePcm(const AudioStreamBasicDescription& format);

// Unpacks `frames` frames of `layout` at `in` to interleaved float in [-1, 1) at `out`
// (frames × channels values).
void unpackPcmToFloat(const PcmLayout& layout, const uint8_t* in, size_t frames, float* out);

} // namespace ondabar::audio
