#include "engine/GaplessTrim.h"

#include "platform/audio/AudioTypes.h"

#include <algorithm>
#include <cmath>

namespace ondabar {

namespace {
// No stream is longer than this (about 290 days at 44.1 kHz): larger figures are not believed,
// and products of it never overflow.
constexpr uint64_t kMaxFrames = uint64_t{1} << 40;
} // namespace

uint64_t canonicalFramesFor(uint64_t sourceFrames, double sourceSampleRate) {
    sourceFrames = std::min(sourceFrames, kMaxFrames);
    if (!(sourceSampleRate > 0) || sourceSampleRate == audio::kCanonicalSampleRate)
        return sourceFrames;
    return static_cast<uint64_t>(
        std::llround(static_cast<double>(sourceFrames) * audio::kCanonicalSampleRate / sourceSampleRate));
}

GaplessWindow gaplessWindowFor(const audio::StreamPacketTableInfo& info, double sourceSampleRate) {
    GaplessWindow window;
    if (!(sourceSampleRate > 0))
        return window;
    const uint64_t priming = info.primingFrames > 0 ? static_cast<uint64_t>(info.primingFrames) : 0;
    window.audioStart = canonicalFramesFor(priming, sourceSampleRate);
    if (info.validFrames > 0) {
        const auto valid = static_cast<uint64_t>(info.validFrames);
        if (valid > kMaxFrames)
            window.clamped = true;
        // The end is scaled from the source timeline as a whole, so that the rounding of the
        // start and of the length cannot add up to a frame too many or too few.
        window.audioEnd = canonicalFramesFor(priming + std::min(valid, kMaxFrames), sourceSampleRate);
    }
    if (info.primingFrames < 0 || info.remainderFrames < 0 || info.validFrames < 0)
        window.clamped = true;
    return window;
}

KeptFrames keptFrames(uint64_t position, uint32_t produced, uint64_t keepFrom,
                      std::optional<uint64_t> keepUntil) {
    const uint64_t runEnd = position + produced;
    const uint64_t from = std::clamp(keepFrom, position, runEnd);
    uint64_t until = runEnd;
    if (keepUntil)
        until = std::clamp(*keepUntil, from, runEnd);
    return {static_cast<uint32_t>(from - position), static_cast<uint32_t>(until - from)};
}

} // namespace ondabar
