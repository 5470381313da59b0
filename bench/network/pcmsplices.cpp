// Compares a live stream's render with its source's decode across the render's splices (see
// tests/common/PcmComparison.h): how much of it matches the source sample for sample, and, from
// one matched stretch to the next, the longest stretch of the source played twice (the render
// went back) and the longest missed (it went on ahead), besides the longest silence inside it:
//   pcmsplices SOURCE.wav RENDER.wav
// prints one line of "name=value" fields. Both are 44.1 kHz signed 16-bit stereo WAV files.

#include "tests/common/PcmComparison.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pcmsplices SOURCE.wav RENDER.wav\n");
        return 2;
    }
    using namespace ondabar::testing;
    const Pcm source = readWavSamples(argv[1]);
    const Pcm render = readWavSamples(argv[2]);
    if (source.empty() || render.empty()) {
        std::fprintf(stderr, "pcmsplices: %s holds no samples\n", source.empty() ? argv[1] : argv[2]);
        return 1;
    }
    constexpr double kRate = 44100;
    const auto c = compareAcrossSplices(render, source, equalSample);
    std::printf(
        "render_s=%.2f audible_s=%.2f matched_s=%.2f unmatched_stretches=%zu longest_unmatched_ms=%.1f "
        "longest_repeat_s=%.3f longest_skip_s=%.3f longest_silence_ms=%.1f\n",
        static_cast<double>(frameCount(render)) / kRate, static_cast<double>(c.audibleFrames) / kRate,
        static_cast<double>(c.matchedFrames) / kRate, c.unmatchedStretches,
        static_cast<double>(c.longestUnmatchedFrames) * 1000 / kRate,
        static_cast<double>(c.longestRepeatFrames) / kRate, static_cast<double>(c.longestSkipFrames) / kRate,
        static_cast<double>(longestInnerSilenceFrames(render)) * 1000 / kRate);
    return 0;
}
