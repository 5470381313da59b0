#pragma once

// The one conversion of float samples to signed 16-bit: scaled by 32768 (full scale is ±1.0),
// clipped to the 16-bit range, rounded to the nearest integer with ties to even, NaN as 0.
// Ties to even rather than away from zero: no bias at the ties (a gain of exactly one half puts
// every odd sample on one), the rounding the codec library's own conversions use, and one
// instruction on x86. Values that came from 16-bit samples come back exactly either way.
// Plain loops: no allocation, safe on the render thread.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace ondabar::realtime {

// A value already in 16-bit sample units (a sample times a gain) to a sample.
inline int16_t roundToS16(float scaled) noexcept {
    if (scaled != scaled)
        return 0; // NaN
    const float clipped = std::clamp(scaled, -32768.0f, 32767.0f);
#if defined(__SSE__) || defined(__x86_64__)
    // Converts in the current rounding mode, nearest with ties to even unless a caller changed it
    // (as lrint does, without the library call).
    return static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(clipped)));
#else
    return static_cast<int16_t>(std::lrint(clipped));
#endif
}

inline int16_t floatToS16(float value) noexcept {
    return roundToS16(value * 32768.0f);
}

inline void floatToS16(const float* source, int16_t* destination, size_t samples) noexcept {
    for (size_t i = 0; i < samples; ++i)
        destination[i] = floatToS16(source[i]);
}

} // namespace ondabar::realtime
