#pragma once

// Turns the magic cookies containers carry into the decoder configuration ("extradata") that
// libavcodec's decoders expect, and derives a configuration when a stream has none. The cookie
// shapes accepted for each format are listed in AudioConverter.h.

#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondabar::audio {

// The decoder configuration for `formatId` from `cookie`, or nothing when the cookie has the wrong
// shape for that format. Formats that take no cookie give an empty configuration.
std::optional<std::vector<uint8_t>> decoderConfigFromCookie(uint32_t formatId,
                                                            std::span<const uint8_t> cookie);

// An MPEG-4 AudioSpecificConfig built from a source format (object type, sampling rate and
// channel count), for AAC streams without a cookie and without ADTS headers. HE formats get an
// AAC-LC configuration at the core rate; the decoder finds the SBR/PS extension in the data.
std::vector<uint8_t> aacConfigFromFormat(const AudioStreamBasicDescription& format);

} // namespace ondabar::audio
