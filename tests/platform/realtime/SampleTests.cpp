// The render path's per-sample pieces: the one float to s16 conversion (rounding, clipping, NaN)
// and the gain ramp (a straight line to a new target over its length, restarted from where it
// is when the target changes again, the same for float and 16-bit samples).

#include "platform/realtime/GainRamp.h"
#include "platform/realtime/SampleConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ondabar::realtime {
namespace {

TEST(FloatToS16, RoundsToNearestWithTiesToEvenAndClips) {
    const struct {
        float in;
        int16_t out;
    } cases[] = {
        {0.0f, 0},
        {1.0f / 32768, 1},
        {-1.0f / 32768, -1},
        {0.5f / 32768, 0}, // a tie goes to the even neighbour
        {1.5f / 32768, 2},
        {2.5f / 32768, 2},
        {-2.5f / 32768, -2},
        {2.6f / 32768, 3},
        {1.0f, 32767}, // full scale clips to the largest sample
        {-1.0f, -32768},
        {3.0f, 32767},
        {-7.0f, -32768},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(floatToS16(c.in), c.out) << c.in * 32768;
    // Every 16-bit sample comes back exactly.
    for (int v = -32768; v <= 32767; ++v)
        ASSERT_EQ(floatToS16(static_cast<float>(v) / 32768.0f), v);
}

TEST(GainRamp, MovesInAStraightLineAndRestartsFromWhereItIs) {
    constexpr uint32_t kLength = GainRamp::kRampFrames;
    GainRamp ramp(1.0f);
    std::vector<float> ones(2 * 3 * kLength, 1.0f);
    // Unity with a unity target leaves the samples alone.
    ramp.apply(1.0f, ones.data(), 100, 2);
    EXPECT_EQ(ones[0], 1.0f);
    // To 0.5 over kLength frames, in blocks of odd sizes: frame i is at 1 - 0.5 * (i + 1) / L.
    std::vector<float> samples(ones);
    uint32_t done = 0;
    for (const uint32_t block : {1u, 77u, 300u, 511u}) {
        ramp.apply(0.5f, samples.data() + 2 * done, block, 2);
        done += block;
    }
    for (uint32_t i = 0; i < kLength; ++i) {
        const float expected = 1.0f - 0.5f * static_cast<float>(i + 1) / kLength;
        ASSERT_NEAR(samples[2 * i], expected, 1e-4) << i;
        ASSERT_EQ(samples[2 * i + 1], samples[2 * i]) << "both channels alike";
    }
    for (uint32_t i = kLength; i < done; ++i)
        ASSERT_EQ(samples[2 * i], 0.5f) << "it ends exactly on the target: " << i;
    EXPECT_EQ(ramp.gain(), 0.5f);

    // A new target halfway through a ramp: a new line from the gain of that moment.
    std::vector<float> more(ones);
    ramp.apply(0.0f, more.data(), kLength / 2, 2);
    const float halfway = ramp.gain();
    EXPECT_NEAR(halfway, 0.25f, 1e-5);
    ramp.apply(1.0f, more.data() + kLength, kLength, 2);
    EXPECT_NEAR(more[kLength], halfway + (1.0f - halfway) / kLength, 1e-5);
    EXPECT_EQ(ramp.gain(), 1.0f);

    ramp.reset(0.25f);
    std::vector<float> reset(ones);
    ramp.apply(0.25f, reset.data(), 3, 2);
    EXPECT_EQ(reset[0], 0.25f) << "a reset jumps";
}

TEST(GainRamp, SixteenBitSamplesFollowTheSameGainRoundedAsEveryConversion) {
    GainRamp floats(1.0f);
    GainRamp shorts(1.0f);
    std::vector<float> f(2 * 700);
    std::vector<int16_t> s(2 * 700);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
        f[i] = static_cast<float>(s[i]);
    }
    floats.apply(0.3f, f.data(), 700, 2);
    shorts.apply(0.3f, s.data(), 700, 2);
    for (size_t i = 0; i < s.size(); ++i)
        ASSERT_EQ(s[i], roundToS16(f[i])) << i;
}

} // namespace
} // namespace ondabar::realtime
