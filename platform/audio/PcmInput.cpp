/*
 * Checks a linear PCM stream description, turns it into a PcmLayout, and passes samples on to the
 * shared float conversion. describePcm returns nothing at the first rule a format breaks, so a
 * layout it does return has 1 to 8 channels, whole bytes per sample and no more valid bits than
 * the container holds. unpackPcmToFloat makes no checks of its own and relies on a layout that has
 * passed them.
 */
#include "platform/audio/PcmInput.h"

#include "platform/audio/PcmSamples.h"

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
    // The count is tested before the modulo, so zero channels never become a divisor. For two
    // channels, 6 bytes per frame give 3-byte samples, while 7 bytes are refused.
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
    // A frame size of zero passes the modulo test above and is refused here as width 0.
    if (width != 1 && width != 2 && width != 3 && width != 4 && width != 8)
        return std::nullopt;
    if (layout.bitsPerSample < 1 || layout.bitsPerSample > width * 8)
        return std::nullopt;
    if (layout.isFloat &&
        !((width == 4 && layout.bitsPerSample == 32) || (width == 8 && layout.bitsPerSample == 64)))
        return std::nullopt;
    if (!layout.isFloat && width == 8)
        return std::nullopt;

    // High-aligned samples count as full width because their value sits in the top bits: 24 bits
    // high-aligned in 4 bytes read as s32 keep their scale. Low-aligned ones would come out 256
    // times too quiet.
    const bool fullWidth = layout.bitsPerSample == width * 8 || layout.isAlignedHigh;
    const bool native = !layout.isBigEndian || width == 1;
    static_assert(std::endian::native == std::endian::little,
                  "direct PCM formats assume a little-endian host");
    // A layout that matches no branch keeps -1, which sends it through unpackPcmToFloat.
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
    PcmSampleLayout samples;
    samples.bytesPerSample = layout.bytesPerSample;
    samples.bitsPerSample = layout.bitsPerSample;
    samples.isFloat = layout.isFloat;
    samples.isBigEndian = layout.isBigEndian;
    samples.isSigned = layout.isSigned;
    samples.isAlignedHigh = layout.isAlignedHigh;
    // The conversion counts single samples, not frames: 480 stereo frames are 960 samples.
    pcmSamplesToFloat(samples, in, frames * layout.channels, out);
}

} // namespace ondabar::audio
