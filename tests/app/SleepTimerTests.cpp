// The sleep timer on a clock of the test's: when it fades and how far, that it pauses at the end
// and gives the volume back; and through a real player with its mixer, rendered by the test with
// the clock following the rendered audio, that the fade has no step larger than the mixer's ramp
// makes and ends in silence before playback pauses.

#include "app/SleepTimer.h"
#include "platform/output/MixerNode.h"
#include "platform/realtime/GainRamp.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Fake {
    milliseconds now{1000};
    std::vector<std::string> calls;
    SleepTimer timer{
        [this] { return now; },
        {[this](float gain) { calls.push_back("gain " + std::to_string(std::lround(gain * 1000))); },
         [this] { calls.push_back("pause"); }}};
};

TEST(SleepTimer, FadesInItsLastTenSecondsThenPausesAndGivesTheVolumeBack) {
    Fake f;
    EXPECT_FALSE(f.timer.tick());
    f.timer.start(15min);
    EXPECT_TRUE(f.timer.isRunning());
    EXPECT_EQ(f.timer.remaining(), 15min);
    // Long before the fade: ticked once a second at most, nothing applied.
    EXPECT_EQ(f.timer.tick(), 1000ms);
    f.now += 15min - 10s - 300ms;
    EXPECT_EQ(f.timer.tick(), 300ms) << "the next tick is the fade's start";
    EXPECT_TRUE(f.calls.empty());
    f.now += 300ms;
    EXPECT_EQ(f.timer.tick(), SleepTimer::kFadeTick);
    f.now += 5s;
    f.timer.tick();
    f.now = f.now + 5s - SleepTimer::kFadeTick; // the last tick: silent already
    f.timer.tick();
    EXPECT_EQ(f.timer.remaining(), SleepTimer::kFadeTick);
    f.now += SleepTimer::kFadeTick;
    EXPECT_FALSE(f.timer.tick());
    EXPECT_FALSE(f.timer.isRunning());
    // At the fade's start the gain is still 1 (nothing to apply); silence one tick before the end.
    const std::vector<std::string> expected = {"gain 497", "gain 0", "pause", "gain 1000"};
    EXPECT_EQ(f.calls, expected);
}

TEST(SleepTimer, CancellingUndoesTheFadeAndRestartingReplacesTheTime) {
    Fake f;
    f.timer.start(30s);
    f.now += 25s;
    f.timer.tick();
    f.timer.cancel();
    EXPECT_FALSE(f.timer.isRunning());
    EXPECT_EQ(f.timer.remaining(), 0ms);
    EXPECT_EQ(f.calls.back(), "gain 1000");
    f.calls.clear();
    f.timer.start(60min);
    f.timer.start(90min);
    EXPECT_EQ(f.timer.duration(), 90min);
    EXPECT_EQ(f.timer.remaining(), 90min);
    f.timer.cancel();
    EXPECT_TRUE(f.calls.empty()) << "nothing faded, nothing to undo";
}

// A 16-bit stereo WAV of `frames` frames, every sample `value`: a fade shows as the samples' steps.
std::vector<uint8_t> constantWav(uint32_t frames, int16_t value) {
    std::vector<uint8_t> wav = testing::makeWav(frames);
    for (uint32_t i = 0; i < frames * 2; ++i)
        std::memcpy(wav.data() + 44 + i * 2, &value, 2);
    return wav;
}

TEST(SleepTimerFade, RampsThroughTheMixerWithoutAClickAndPauses) {
    testing::MainThread main;
    testing::RecordingPlayerDelegate delegate;
    RPLAudioPlayerOptions options;
    options.enableVolumeMixer = true;
    auto player = RPLAudioPlayer::initWithOptions(options, testing::manualDevice());
    player->setDelegate(&delegate);
    auto output = testing::manualOutputOf(*player);
    ASSERT_NE(output, nullptr);
    constexpr int16_t kLevel = 16000;
    constexpr float kUserVolume = 0.8f;
    player->setVolume(kUserVolume);
    const uint32_t total = 44100 * 20;
    player->playDataSource(std::make_shared<testing::ScriptedDataSource>(constantWav(total, kLevel),
                                                                         audio::kFileTypeWAVE, 65536),
                           "dc");
    ASSERT_TRUE(delegate.waitFor("start dc"));

    // The test's clock is the audio rendered: 50 ms of it per block.
    milliseconds now{0};
    SleepTimer timer([&] { return now; },
                     {[&](float gain) { player->setVolume(kUserVolume * gain); }, [&] { player->pause(); }});
    constexpr uint32_t kBlock = 2205;
    std::vector<int16_t> left;
    std::optional<milliseconds> nextTick;
    const auto render = [&] {
        // Like a device, wait for the decoder rather than render an underrun the test did not ask for.
        ASSERT_TRUE(
            testing::eventually([&] { return RPLAudioPlayerTestAccess::bufferedFrames(*player) >= kBlock; }));
        const auto samples = output->render(kBlock);
        for (size_t i = 0; i < samples.size(); i += 2)
            left.push_back(samples[i]);
        now += 50ms;
    };
    // Until it plays at the user's volume. The player starts once a second of audio is buffered:
    // rendering before that gives silence, however many blocks the loop renders.
    ASSERT_TRUE(
        testing::eventually([&] { return RPLAudioPlayerTestAccess::bufferedFrames(*player) >= 2 * 44100; }));
    for (int i = 0; i < 100 && (left.empty() || left.back() != std::lround(kLevel * kUserVolume)); ++i)
        render();
    ASSERT_EQ(left.back(), std::lround(kLevel * kUserVolume));
    const size_t fadeFrom = left.size();
    timer.start(12s);
    const auto schedule = [&](std::optional<milliseconds> in) {
        nextTick = in ? std::optional(now + *in) : std::nullopt;
    };
    schedule(timer.tick());
    while (timer.isRunning() && left.size() < fadeFrom + 44100 * 14) {
        render();
        // Due ticks run between blocks, as a timer on the main thread would.
        if (nextTick && now >= *nextTick)
            schedule(timer.tick());
    }
    ASSERT_FALSE(timer.isRunning()) << "the timer ended";
    EXPECT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Paused; }));
    EXPECT_FLOAT_EQ(player->volume(), kUserVolume) << "the volume is the user's again";

    // Before the fade: the level as set; then never a step larger than one step of the fade spread
    // over the mixer's ramp (rounding to 16 bits adds at most one), down to silence.
    const double fadeStep = kLevel * kUserVolume * SleepTimer::kFadeTick.count() /
                            static_cast<double>((SleepTimer::kFadeDuration - SleepTimer::kFadeTick).count());
    const double rampStep = fadeStep / realtime::GainRamp::kRampFrames;
    ASSERT_LT(rampStep, 1.0);
    int largestStep = 0;
    size_t fadeStart = left.size();
    for (size_t i = fadeFrom + 1; i < left.size(); ++i) {
        largestStep = std::max(largestStep, std::abs(left[i] - left[i - 1]));
        if (left[i] != left[i - 1] && fadeStart == left.size())
            fadeStart = i;
        ASSERT_LE(left[i], left[i - 1]) << "the fade only goes down, at frame " << i;
    }
    EXPECT_LE(largestStep, 1) << "a click: a step larger than the ramp's";
    EXPECT_NEAR(static_cast<double>(fadeStart - fadeFrom) / 44100.0, 2.0, 0.1)
        << "the fade takes the last 10 s";
    EXPECT_EQ(left.back(), 0) << "silent when it pauses";
    EXPECT_GT(fadeStep, 10.0) << "without the ramp the same steps would click";

    player->dispose();
    player->setDelegate(nullptr);
    main.loop().sync([] {});
}

} // namespace
} // namespace ondabar
