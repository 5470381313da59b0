#pragma once

// The one conversion of linear PCM samples to float, used wherever samples are read as values:
// the converter's PCM input, the graph's format converters and mixer, and level metering.
//
// Integers are divided by 2^(n-1), n being the bits of their value (so s16 -> float -> s16 is
// exact); unsigned integers are centred first; low-aligned samples narrower than their container
// are taken from the low bits, high-aligned ones from the high bits. Floats are taken as they are.
// Plain loops, with the common native layouts done directly: no allocation, safe on the render
// thread.

#include "platform/audio/AudioTypes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ondabar::audio {

struct PcmSampleLayout {
    uint32_t bytesPerSample = 2; // 1, 2, 3, 4 or 8
    uint32_t bitsPerSample = 16; // valid bits (1 to 8 * bytesPerSample)
    bool isFloat = false;
    bool isBigEndian = false;
    bool isSigned = true;
    bool isAlignedHigh = false;
};

// The sample layout of an interleaved linear PCM format (not checked: formats are validated by
// their users first).
constexpr PcmSampleLayout pcmSampleLayoutOf(const AudioStreamBasicDescription& format) {
    PcmSampleLayout layout;
    layout.bytesPerSample = format.mChannelsPerFrame ? format.mBytesPerFrame / format.mChannelsPerFrame : 0;
    layout.bitsPerSample = format.mBitsPerChannel;
    layout.isFloat = (format.mFormatFlags & kFormatFlagIsFloat) != 0;
    layout.isBigEndian = (format.mFormatFlags & kFormatFlagIsBigEndian) != 0;
    layout.isSigned = (format.mFormatFlags & kFormatFlagIsSignedInteger) != 0;
    layout.isAlignedHigh = (format.mFormatFlags & kFormatFlagIsAlignedHigh) != 0;
    return layout;
}

namespace detail {

// Any layout, one sample at a time.
inline float pcmSampleToFloat(const PcmSampleLayout& layout, const uint8_t* in) noexcept {
    const uint32_t width = layout.bytesPerSample;
    uint64_t raw = 0;
    for (uint32_t b = 0; b < width; ++b) {
        const uint32_t shift = layout.isBigEndian ? 8 * (width - 1 - b) : 8 * b;
        raw |= uint64_t{in[b]} << shift;
    }
    if (layout.isFloat) {
        if (width == 4)
            return std::bit_cast<float>(static_cast<uint32_t>(raw));
        return static_cast<float>(std::bit_cast<double>(raw));
    }
    const uint32_t containerBits = width * 8;
    const bool lowAligned = !layout.isAlignedHigh && layout.bitsPerSample < containerBits;
    const uint32_t valueBits = lowAligned ? layout.bitsPerSample : containerBits;
    const uint64_t valueMask = valueBits == 64 ? ~uint64_t{0} : (uint64_t{1} << valueBits) - 1;
    raw &= valueMask;
    const uint64_t signBit = uint64_t{1} << (valueBits - 1);
    const int64_t value = layout.isSigned
                              ? static_cast<int64_t>(raw ^ signBit) - static_cast<int64_t>(signBit)
                              : static_cast<int64_t>(raw) - static_cast<int64_t>(signBit);
    return static_cast<float>(static_cast<double>(value) / static_cast<double>(signBit));
}

} // namespace detail

// Converts `count` samples of `layout` at `in` to float at `out`.
inline void pcmSamplesToFloat(const PcmSampleLayout& layout, const void* in, size_t count,
                              float* out) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(in);
    const bool native = !layout.isBigEndian || layout.bytesPerSample == 1;
    const bool fullWidth = layout.bitsPerSample == layout.bytesPerSample * 8;
    static_assert(std::endian::native == std::endian::little,
                  "the direct layouts assume a little-endian host");
    if (native && fullWidth) {
        if (layout.isFloat && layout.bytesPerSample == 4) {
            std::memcpy(out, bytes, count * sizeof(float));
            return;
        }
        if (layout.isFloat && layout.bytesPerSample == 8) {
            for (size_t i = 0; i < count; ++i) {
                double v;
                std::memcpy(&v, bytes + 8 * i, sizeof v);
                out[i] = static_cast<float>(v);
            }
            return;
        }
        if (!layout.isFloat && layout.isSigned && layout.bytesPerSample == 2) {
            for (size_t i = 0; i < count; ++i) {
                int16_t v;
                std::memcpy(&v, bytes + 2 * i, sizeof v);
                out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
            return;
        }
        if (!layout.isFloat && layout.isSigned && layout.bytesPerSample == 4) {
            for (size_t i = 0; i < count; ++i) {
                int32_t v;
                std::memcpy(&v, bytes + 4 * i, sizeof v);
                out[i] = static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
            }
            return;
        }
    }
    for (size_t i = 0; i < count; ++i)
        out[i] = detail::pcmSampleToFloat(layout, bytes + i * layout.bytesPerSample);
}

} // namespace ondabar::audio
