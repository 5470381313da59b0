// The resampler: the rates the converter and the graph meet, exact lengths once flushed, the
// same output however the input is sliced, reset, and refused arguments.

#include "platform/audio/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace ondabar::audio {
namespace {

// Two tones, one per channel, at `rate`.
std::vector<float> tones(double rate, size_t frames, double phaseFrames = 0) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = (static_cast<double>(i) + phaseFrames) / rate;
        out[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
        out[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 3150.0 * t));
    }
    return out;
}

// Resamples `in` offered in slices of `slice` frames into an output of `room` frames per call,
// then flushes. `heldFrames` is set to what was still held before the flush.
std::vector<float> resample(Resampler& r, const std::vector<float>& in, size_t slice, size_t room,
                            size_t* heldFrames = nullptr) {
    std::vector<float> out;
    std::vector<float> buffer(room * 2);
    size_t pos = 0;
    const size_t frames = in.size() / 2;
    while (pos < frames) {
        size_t consumed = 0;
        const size_t n = std::min(slice, frames - pos);
        const size_t produced = r.process(in.data() + 2 * pos, n, consumed, buffer.data(), room);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(produced * 2));
        pos += consumed;
        EXPECT_TRUE(consumed > 0 || produced > 0) << "no progress";
        if (consumed == 0 && produced == 0)
            break;
    }
    const size_t beforeFlush = out.size() / 2;
    while (const size_t produced = r.flush(buffer.data(), room))
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(produced * 2));
    if (heldFrames)
        *heldFrames = out.size() / 2 - beforeFlush;
    return out;
}

struct RateCase {
    double from;
    double to;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResamplerRates, KeepsLengthPitchAndLevel) {
    const auto [from, to] = GetParam();
    std::string error;
    auto r = Resampler::create(from, to, 2, error);
    ASSERT_NE(r, nullptr) << error;
    const size_t inFrames = static_cast<size_t>(from); // one second
    size_t held = 0;
    const auto out = resample(*r, tones(from, inFrames), 1152, 4096, &held);
    // Once flushed, the length is the input's, converted.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), to, 1.0);
    // What is held back until the end is a few milliseconds.
    EXPECT_LT(static_cast<double>(held), 0.05 * to);
    // In the middle the output is the ideal signal at the new rate (no delay, no gain change), the
    // difference near the 16-bit floor the output is written at (a tone near the pass band's
    // edge at 8 kHz costs a few dB).
    const auto ideal = tones(to, out.size() / 2);
    double signal = 0;
    double noise = 0;
    for (size_t i = out.size() / 4; i < 3 * out.size() / 4; ++i) {
        signal += ideal[i] * ideal[i];
        noise += (out[i] - ideal[i]) * (out[i] - ideal[i]);
    }
    EXPECT_GT(10 * std::log10(signal / noise), 80.0) << from << " -> " << to;
}

INSTANTIATE_TEST_SUITE_P(Pairs, ResamplerRates,
                         ::testing::Values(RateCase{48000, 44100}, RateCase{22050, 44100},
                                           RateCase{8000, 44100}, RateCase{96000, 44100},
                                           RateCase{44100, 48000}),
                         [](const auto& rates) {
                             return std::to_string(static_cast<int>(rates.param.from)) + "_to_" +
                                    std::to_string(static_cast<int>(rates.param.to));
                         });

TEST(Resampler, SlicingAndResetDoNotChangeTheOutput) {
    std::string error;
    auto r = Resampler::create(48000, 44100, 2, error);
    ASSERT_NE(r, nullptr) << error;
    const auto in = tones(48000, 20011);
    const auto whole = resample(*r, in, in.size(), 1 << 16);
    // The same resampler after a reset, with odd slices and a small output buffer.
    size_t consumed = 0;
    std::vector<float> scratch(1 << 16);
    r->process(in.data(), 5000, consumed, scratch.data(), 1 << 15);
    r->reset();
    EXPECT_EQ(resample(*r, in, 997, 333), whole);
    auto fresh = Resampler::create(48000, 44100, 2, error);
    EXPECT_EQ(resample(*fresh, in, 1, 7), whole);
}

TEST(Resampler, RefusesUnusableArguments) {
    for (const auto& [from, to, channels] :
         {std::tuple{0.0, 44100.0, 2u}, std::tuple{std::nan(""), 44100.0, 2u},
          std::tuple{48000.0, 44100.0, 0u}, std::tuple{1e9, 44100.0, 2u}}) {
        std::string error;
        EXPECT_EQ(Resampler::create(from, to, channels, error), nullptr) << from << " " << channels;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace ondabar::audio
