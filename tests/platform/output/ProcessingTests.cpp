// What the nodes do to the sound: equalizer gains and bypass, volume ramps, and the equalizer
// switch made from inside the render callback.

#include "GraphDriver.h"

#include "platform/output/EqualizerNode.h"
#include "tests/common/ManualOutput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace ondabar::audio::testing {
namespace {

using ondabar::testing::ManualOutput;

struct ToneRig {
    explicit ToneRig(DriverOptions options, double toneHz = 1000.0, double amplitude = 0.25)
        : device(std::make_shared<ManualOutput>())
        , hz(toneHz)
        , driver(
              options, [d = device] { return d; },
              [this, amplitude](int16_t* s, uint32_t n) { fillSine(s, n, hz, amplitude, &frame); }) {
        driver.createAudioGraph();
        driver.startAudioGraph();
    }
    std::shared_ptr<ManualOutput> device;
    double hz;
    uint64_t frame = 0;
    GraphDriver driver;
};

DriverOptions threeBandEqualizer(bool mixer = false) {
    DriverOptions options;
    options.enableVolumeMixer = mixer;
    options.equalizerBandFrequencies = {100, 1000, 10000};
    return options;
}

const double kToneDb = 20 * std::log10(0.25 / std::sqrt(2.0));

TEST(Equalizer, BoostsTheBandItIsTunedToAndLeavesOthersAlone) {
    for (double hz : {1000.0, 100.0}) {
        ToneRig rig(threeBandEqualizer(), hz);
        ASSERT_EQ(rig.driver.errorCount.load(), 0);
        rig.driver.setGain(12.0f, 1); // the 1 kHz band
        const std::vector<int16_t> out = rig.device->render(44100);
        const double gainDb = rmsDb(out, 22050, 22050) - kToneDb;
        if (hz == 1000.0)
            EXPECT_NEAR(gainDb, 12.0, 1.0) << "1 kHz tone";
        else
            EXPECT_NEAR(gainDb, 0.0, 1.0) << "100 Hz tone";
        EXPECT_NEAR(frequencyHz(out, 22050, 22050, 44100), hz, 0.5);
    }
}

TEST(Equalizer, BypassRestoresTheInputExactly) {
    ToneRig rig(threeBandEqualizer());
    rig.driver.setGain(12.0f, 1);
    std::vector<int16_t> boosted = rig.device->render(8192);
    EXPECT_GT(rmsDb(boosted, 4096, 4096) - kToneDb, 11.0);

    ASSERT_EQ(rig.driver.eqUnit->setParameter(kEqualizerParamBypassBand + 1, kUnitScopeGlobal, 0, 1.0f),
              kAudioOK);
    const uint64_t first = rig.frame;
    const std::vector<int16_t> out = rig.device->render(4096);
    std::vector<int16_t> expected(out.size());
    uint64_t f = first;
    fillSine(expected.data(), 4096, 1000.0, 0.25, &f);
    EXPECT_EQ(out, expected);

    // And back: the boost returns.
    ASSERT_EQ(rig.driver.eqUnit->setParameter(kEqualizerParamBypassBand + 1, kUnitScopeGlobal, 0, 0.0f),
              kAudioOK);
    boosted = rig.device->render(8192);
    EXPECT_NEAR(rmsDb(boosted, 4096, 4096) - kToneDb, 12.0, 1.0);
}

TEST(Equalizer, ShelvesAndBandwidthShapeTheResponse) {
    // A low shelf at 1 kHz lifts 100 Hz by its gain; a narrow peak at 10 kHz leaves 1 kHz alone.
    const BiquadCoefficients shelf = rbjCoefficients(EqualizerFilterType::LowShelf, 1000, 6, 1, 44100);
    const BiquadCoefficients peak = rbjCoefficients(EqualizerFilterType::Peaking, 10000, 12, 0.1, 44100);
    auto magnitudeDb = [](const BiquadCoefficients& k, double hz) {
        const double w = 2 * 3.14159265358979 * hz / 44100;
        const double cr = std::cos(w), ci = -std::sin(w), c2r = std::cos(2 * w), c2i = -std::sin(2 * w);
        const double nr = k.b0 + k.b1 * cr + k.b2 * c2r, ni = k.b1 * ci + k.b2 * c2i;
        const double dr = 1 + k.a1 * cr + k.a2 * c2r, di = k.a1 * ci + k.a2 * c2i;
        return 10 * std::log10((nr * nr + ni * ni) / (dr * dr + di * di));
    };
    EXPECT_NEAR(magnitudeDb(shelf, 50), 6.0, 0.2);
    EXPECT_NEAR(magnitudeDb(shelf, 15000), 0.0, 0.2);
    EXPECT_NEAR(magnitudeDb(peak, 10000), 12.0, 0.01);
    EXPECT_NEAR(magnitudeDb(peak, 1000), 0.0, 0.05);
}

struct VolumeCase {
    const char* name;
    bool mixer;
};

class Volume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(Volume, HalfLowersTheLevelBySixDecibelsWithoutAJump) {
    DriverOptions options;
    options.enableVolumeMixer = GetParam().mixer;
    ToneRig rig(options);
    std::vector<int16_t> before = rig.device->render(4410);
    rig.driver.setVolume(0.5f);
    std::vector<int16_t> after = rig.device->render(8820);
    EXPECT_NEAR(rmsDb(after, 4410, 4410) - rmsDb(before, 0, 4410), -6.02, 0.1);
    // The change is a ramp: no sample differs from its neighbour by more than the tone itself
    // allows (a 1 kHz sine at 0.25 moves at most ~1170 per sample).
    int16_t previous = before[before.size() - 2];
    int maxStep = 0;
    for (size_t i = 0; i < 2048; ++i) {
        maxStep = std::max(maxStep, std::abs(after[2 * i] - previous));
        previous = after[2 * i];
    }
    EXPECT_LT(maxStep, 1200);
}

INSTANTIATE_TEST_SUITE_P(Nodes, Volume,
                         ::testing::Values(VolumeCase{"Mixer", true}, VolumeCase{"OutputNode", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// The player switches the equalizer from inside the render callback; the chain changes at the
// next render cycle and the sound goes on frame for frame.
TEST(EqualizerSwitch, FromInsideTheRenderCallbackLeavesNoGapOrGlitch) {
    for (bool mixer : {false, true}) {
        ToneRig rig(threeBandEqualizer(mixer));
        ASSERT_EQ(rig.driver.errorCount.load(), 0);
        const size_t convertersWithEq = rig.driver.converterNodes.size();
        std::vector<int16_t> all;
        auto renderSome = [&](uint32_t frames) {
            const std::vector<int16_t> out = rig.device->render(frames);
            all.insert(all.end(), out.begin(), out.end());
        };
        renderSome(1000);
        for (int i = 0; i < 6; ++i) {
            rig.driver.setEqualizerEnabled(i % 2 != 0);
            renderSome(333); // the callback of this cycle switches
            EXPECT_EQ(rig.driver.equalizerOn.load(), i % 2 != 0);
            renderSome(777);
        }
        EXPECT_EQ(rig.driver.switchCount.load(), 6);
        EXPECT_EQ(rig.driver.errorCount.load(), 0) << rig.driver.lastError.load();
        EXPECT_EQ(rig.driver.converterNodes.size(), convertersWithEq); // old converters went, new came
        EXPECT_EQ(rig.driver.audioGraph->nodeCount(), (mixer ? 3u : 2u) + convertersWithEq);
        // With 0 dB bands the equalizer is transparent, so the output must be the input, frame for
        // frame, across every switch.
        std::vector<int16_t> expected(all.size());
        uint64_t f = 0;
        fillSine(expected.data(), static_cast<uint32_t>(expected.size() / 2), 1000.0, 0.25, &f);
        EXPECT_EQ(all, expected) << (mixer ? "with mixer" : "without mixer");
    }
}

TEST(EqualizerSwitch, WithABoostTheLevelChangesAtTheSwitchAndNothingElse) {
    ToneRig rig(threeBandEqualizer());
    rig.driver.setGain(12.0f, 1);
    std::vector<int16_t> on = rig.device->render(8192);
    rig.driver.setEqualizerEnabled(false);
    std::vector<int16_t> switching = rig.device->render(512); // switches at the end of this cycle
    std::vector<int16_t> off = rig.device->render(8192);
    EXPECT_NEAR(rmsDb(on, 4096, 4096) - kToneDb, 12.0, 1.0);
    EXPECT_NEAR(rmsDb(off, 0, 8192) - kToneDb, 0.0, 0.05);
    // No silent gap: every 100-frame window after the switch carries the tone.
    for (size_t w = 0; w + 100 <= 8192; w += 100)
        ASSERT_GT(rmsDb(off, w, 100), kToneDb - 1.0) << "window at " << w;
    (void)switching;
}

} // namespace
} // namespace ondabar::audio::testing
