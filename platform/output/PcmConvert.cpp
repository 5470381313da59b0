#include "platform/output/PcmConvert.h"

#include "platform/realtime/SampleConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ondabar::audio::pcm {
namespace {

void writeS16(const float* source, void* destination, uint32_t samples) {
    realtime::floatToS16(source, static_cast<int16_t*>(destination), samples);
}

void writeS32(const float* source, void* destination, uint32_t samples) {
    auto* out = static_cast<int32_t*>(destination);
    for (uint32_t i = 0; i < samples; ++i) {
        // In double, because float cannot hold 2147483647, the upper limit. Here ties go to even
        // in the default rounding mode, unlike in writeS16.
        const double v = std::nearbyint(static_cast<double>(source[i]) * 2147483648.0);
        out[i] = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
    }
}

// Floats are not clipped here or in writeF64, so values beyond 1.0 pass through.
void writeF32(const float* source, void* destination, uint32_t samples) {
    std::memcpy(destination, source, static_cast<size_t>(samples) * sizeof(float));
}

void writeF64(const float* source, void* destination, uint32_t samples) {
    auto* out = static_cast<double*>(destination);
    for (uint32_t i = 0; i < samples; ++i)
        out[i] = source[i];
}

bool isFloat(const AudioStreamBasicDescription& f) {
    return f.mFormatFlags & kFormatFlagIsFloat;
}

} // namespace

WriteFunction writerFor(const AudioStreamBasicDescription& f) {
    if (isFloat(f))
        return f.mBitsPerChannel == 64 ? writeF64 : writeF32;
    return f.mBitsPerChannel == 32 ? writeS32 : writeS16;
}

void remapChannels(const float* source, uint32_t sourceChannels, float* destination,
                   uint32_t destinationChannels, uint32_t frames) {
    if (sourceChannels == destinationChannels) {
        std::memcpy(destination, source, static_cast<size_t>(frames) * sourceChannels * sizeof(float));
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const float* in = source + static_cast<size_t>(f) * sourceChannels;
        float* out = destination + static_cast<size_t>(f) * destinationChannels;
        if (sourceChannels == 1) {
            std::fill(out, out + destinationChannels, in[0]);
        } else if (destinationChannels == 1) {
            // The mono source is handled above, so in[1] exists here.
            out[0] = 0.5f * (in[0] + in[1]);
        } else {
            for (uint32_t c = 0; c < destinationChannels; ++c)
                out[c] = c < sourceChannels ? in[c] : 0.0f;
        }
    }
}

} // namespace ondabar::audio::pcm
