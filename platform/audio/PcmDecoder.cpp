#include "platform/audio/PcmDecoder.h"

#include "platform/Log.h"
#include "platform/audio/AudioConverter.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ondabar::audio {
namespace {

// Linear PCM is converted in slices of at most this many frames, so the float scratch stays small.
constexpr size_t kSliceFrames = 4096;

struct MixRow {
    std::array<float, 8> left;
    std::array<float, 8> right;
};

constexpr float kMinus3Db = 0.70710678f;
constexpr float kMinus6Db = 0.5f;

// The stereo mix of `channels` channels in the usual order for that count, before scaling.
MixRow rawMix(uint32_t channels) {
    MixRow m{};
    m.left[0] = 1.0f;
    m.right[channels == 1 ? 0 : 1] = 1.0f;
    auto both = [&](uint32_t channel, float gain) {
        m.left[channel] += gain;
        m.right[channel] += gain;
    };
    auto pair = [&](uint32_t leftChannel, float gain) {
        m.left[leftChannel] += gain;
        m.right[leftChannel + 1] += gain;
    };
    switch (channels) {
    case 4: // L R C back-C
        both(2, kMinus3Db);
        both(3, kMinus6Db);
        break;
    case 5: // L R C back-L back-R
        both(2, kMinus3Db);
        pair(3, kMinus3Db);
        break;
    case 6: // L R C LFE back-L back-R
        both(2, kMinus3Db);
        pair(4, kMinus3Db);
        break;
    case 7: // L R C LFE back-C side-L side-R
        both(2, kMinus3Db);
        both(4, kMinus6Db);
        pair(5, kMinus3Db);
        break;
    case 8: // L R C LFE back-L back-R side-L side-R
        both(2, kMinus3Db);
        pair(4, kMinus3Db);
        pair(6, kMinus3Db);
        break;
    default: // mono, stereo, and L R LFE: the LFE channel is left out
        break;
    }
    return m;
}

// The mix scaled so that no side can exceed full scale.
MixRow mixFor(uint32_t channels) {
    MixRow m = rawMix(channels);
    if (channels == 1)
        return m;
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c)
        sum += m.left[c];
    if (sum > 1.0f) {
        for (uint32_t c = 0; c < channels; ++c) {
            m.left[c] /= sum;
            m.right[c] /= sum;
        }
    }
    return m;
}

void mixToStereo(const float* in, uint32_t channels, size_t frames, float* out) {
    if (channels == 1) {
        for (size_t i = 0; i < frames; ++i)
            out[2 * i] = out[2 * i + 1] = in[i];
        return;
    }
    const MixRow m = mixFor(channels);
    for (size_t i = 0; i < frames; ++i, in += channels) {
        float l = 0.0f;
        float r = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
            l += m.left[c] * in[c];
            r += m.right[c] * in[c];
        }
        out[2 * i] = l;
        out[2 * i + 1] = r;
    }
}

} // namespace

std::unique_ptr<PcmDecoder> PcmDecoder::create(const AudioStreamBasicDescription& source,
                                               AudioStatus& status) {
    const auto layout = describePcm(source);
    if (!layout) {
        logf("AudioConverter: unsupported linear PCM layout (%u channels, %u bits, %u bytes per frame)",
             source.mChannelsPerFrame, source.mBitsPerChannel, source.mBytesPerFrame);
        status = kConverterFormatNotSupportedStatus;
        return nullptr;
    }
    std::unique_ptr<Resampler> resampler;
    if (source.mSampleRate != kCanonicalSampleRate) {
        std::string error;
        resampler =
            Resampler::create(source.mSampleRate, kCanonicalSampleRate, kCanonicalChannelCount, error);
        if (!resampler) {
            logf("AudioConverter: cannot resample linear PCM at %f Hz: %s", source.mSampleRate, error);
            status = kConverterDecoderMissingStatus;
            return nullptr;
        }
    }
    status = kAudioOK;
    return std::unique_ptr<PcmDecoder>(new PcmDecoder(*layout, source.mSampleRate, std::move(resampler)));
}

PcmDecoder::PcmDecoder(const PcmLayout& layout, double rate, std::unique_ptr<Resampler> resampler)
    : layout_(layout)
    , rate_(rate)
    , isCanonical_(rate == kCanonicalSampleRate && layout.channels == 2 && layout.bytesPerSample == 2 &&
                   layout.bitsPerSample == 16 && layout.isSigned && !layout.isFloat && !layout.isBigEndian)
    , resampler_(std::move(resampler)) {}

void PcmDecoder::convert(const uint8_t* data, size_t frames, ConverterOutput& out) {
    if (isCanonical_) {
        out.write(data, frames);
        return;
    }
    floats_.resize(frames * layout_.channels);
    unpackPcmToFloat(layout_, data, frames, floats_.data());
    const float* stereo = floats_.data();
    if (layout_.channels != kCanonicalChannelCount) {
        stereo_.resize(frames * kCanonicalChannelCount);
        mixToStereo(floats_.data(), layout_.channels, frames, stereo_.data());
        stereo = stereo_.data();
    }
    if (resampler_)
        out.writeResampled(*resampler_, stereo, frames);
    else
        out.writeFloat(stereo, frames);
}

AudioStatus PcmDecoder::decodeBytes(const uint8_t* data, size_t sizeBytes, size_t& usedBytes,
                                    ConverterOutput& out) {
    const size_t framesLeft = sizeBytes / layout_.bytesPerFrame;
    if (framesLeft == 0) {
        usedBytes = sizeBytes; // a partial frame at the end is not audio
        return kAudioOK;
    }
    // About as many input frames as fill the room left, so the output goes straight out.
    const size_t room = std::max<size_t>(out.roomFrames(), 1);
    size_t frames = static_cast<size_t>(static_cast<double>(room) * rate_ / kCanonicalSampleRate) + 1;
    frames = std::min({frames, framesLeft, kSliceFrames});
    convert(data, frames, out);
    usedBytes = frames * layout_.bytesPerFrame;
    return kAudioOK;
}

AudioStatus PcmDecoder::decodePacket(const uint8_t* data, size_t sizeBytes, ConverterOutput& out) {
    while (sizeBytes >= layout_.bytesPerFrame) {
        const size_t frames = std::min(sizeBytes / layout_.bytesPerFrame, kSliceFrames);
        convert(data, frames, out);
        data += frames * layout_.bytesPerFrame;
        sizeBytes -= frames * layout_.bytesPerFrame;
    }
    return kAudioOK;
}

AudioStatus PcmDecoder::drain(ConverterOutput& out) {
    if (resampler_)
        out.flushResampler(*resampler_);
    return kAudioOK;
}

void PcmDecoder::reset() {
    if (resampler_)
        resampler_->reset();
}

} // namespace ondabar::audio
