#pragma once

// Sample-format and channel conversions between the graph's PCM formats and float, shared by the
// converter and the mixer. Reading samples as float is the one conversion of PcmSamples.h
// (pcmSamplesToFloat); writing them back and remapping channels are the graph's own. Plain loops:
// no allocation, safe on the render thread.

#include "platform/audio/AudioTypes.h"
#include "platform/audio/PcmSamples.h"

#include <cstdint>

namespace ondabar::audio::pcm {

// Converts float samples to the format's sample type, rounding and clipping integers.
using WriteFunction = void (*)(const float* source, void* destination, uint32_t samples);

// For a format that isSupportedPcmFormat accepts; never null then.
WriteFunction writerFor(const AudioStreamBasicDescription& format);

// Maps interleaved channels: equal counts copy; mono fans out to every output channel; several
// channels to mono average the first two; otherwise the common channels are kept and the others
// are silent.
void remapChannels(const float* source, uint32_t sourceChannels, float* destination,
                   uint32_t destinationChannels, uint32_t frames);

} // namespace ondabar::audio::pcm
