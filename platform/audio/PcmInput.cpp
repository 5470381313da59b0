#include "platform/audio/PcmInput.h"

#include <bit>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace ondabar::audio {

std::optional<PcmLayout> describePcm(const AudioStreamBasicDescription& format) {
    if (format.mFormatID != kFormatLinearPCM)
        return std::nullopt;
    if (!std::isfinite(format.mSampleRate) || format.mSampleRate < 1.0 || format.mSampleRate > 1'000'000.0)
        return std::nullopt;
    if (format.mFormatFlags & kFormatFlagIsNonInterleaved)
        return std::nullopt;
    PcmLayout layout;
    layout.channels = format.mChannelsPerFrame;
    if (layout.channels < 1 || layout.channels > 8 || format.mBytesPerFrame % layout.channels != 0)
        return std::nullopt;
    layout.bytesPerFrame = format.mBytesPerFrame;
    layout.bytesPerSample = format.mBytesPerFrame / layout.channels;
    layout.bitsPerSample = format.mBitsPerChannel;
    layout.isFloat = (format.mFormatFlags & kFormatFlagIsFloat) != 0;
    layout.isBigEndian = (format.mFormatFlags & kFormatFlagIsBigEndian) != 0;
    layout.isSigned = (format.mFormatFlags & kFormatFlagIsSignedInteger) != 0;
    layout.isAlignedHigh = (format.mFormatFlags & kFormatFlagIsAlignedHigh) != 0;
    const uint32_t width = layout.bytesPerSample;
    if (width != 1 && width != 2 && width != 3 && width != 4 && width != 8)
        return std::nullopt;
    if (layout.bitsPerSample < 1 || layout.bitsPerSample > width * 8)
        return std::nullopt;
    if (layout.isFloat &&
        !((width == 4 && layout.bitsPerSample == 32) || (width == 8 && layout.bitsPerSample == 64)))
        return std::nullopt;
    if (!layout.isFloat && width == 8)
        return std::nullopt;

    const bool fullWidth = layout.bitsPerSample == width * 8 || layout.isAlignedHigh;
    const bool native = !layout.isBigEndian || width == 1;
    static_assert(std::endian::native == std::endian::little,
                  "direct PCM formats assume a little-endian host");
    if (native && fullWidth) {
        if (layout.isFloat)
            layout.directSampleFormat = width == 4 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_DBL;
        else if (width == 1 && !layout.isSigned)
            layout.directSampleFormat = AV_SAMPLE_FMT_U8;
        else if (width == 2 && layout.isSigned)
            layout.directSampleFormat = AV_SAMPLE_FMT_S16;
        else if (width == 4 && layout.isSigned)
            layout.directSampleFormat = AV_SAMPLE_FMT_S32;
    }
    return layout;
}

void unpackPcmToFloat(const PcmLayout& layout, const uint8_t* in, size_t frames, float* out) {
    const uint32_t width = layout.bytesPerSample;
    const uint32_t containerBits = width * 8;
    const bool lowAligned = !layout.isAlignedHigh && layout.bitsPerSample < containerBits;
    const uint32_t valueBits = lowAligned ? layout.bitsPerSample : containerBits;
    const uint64_t valueMask = valueBits == 64 ? ~uint64_t{0} : (uint64_t{1} << valueBits) - 1;
    const double scale = 1.0 / static_cast<double>(uint64_t{1} << (valueBits - 1));
    const size_t count = frames * layout.channels;
    for (size_t i = 0; i < count; ++i, in += width) {
        uint64_t raw = 0;
        for (uint32_t b = 0; b < width; ++b) {
            const uint32_t shift = layout.isBigEndian ? 8 * (width - 1 - b) : 8 * b;
            raw |= uint64_t{in[b]} << shift;
        }
        if (layout.isFloat) {
            if (width == 4) {
                const auto bits32 = static_cast<uint32_t>(raw);
                out[i] = std::bit_cast<float>(bits32);
            } else {
                out[i] = static_cast<float>(std::bit_cast<double>(raw));
            }
            continue;
        }
        raw &= valueMask;
        int64_t value = 0;
        if (layout.isSigned) {
            const uint64_t signBit = uint64_t{1} << (valueBits - 1);
            value = static_cast<int64_t>(raw ^ signBit) - static_cast<int64_t>(signBit);
        } else {
            value = static_cast<int64_t>(raw) - static_cast<int64_t>(uint64_t{1} << (valueBits - 1));
        }
        out[i] = static_cast<float>(static_cast<double>(value) * scale);
    }
}

} // namespace ondabar::audio
