// The render callback, driven exactly: the test sets the ring buffer, the entries and the state,
// then makes one render call with a chosen frame count.

#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using IS = RPLAudioPlayerInternalState;

class RenderCallback : public ::testing::Test {
protected:
    void SetUp() override { make({}); }
    void make(RPLAudioPlayerOptions options) {
        if (player)
            player->dispose();
        player = RPLAudioPlayer::initWithOptions(options, testing::manualDevice());
        auto& in = player->internals();
        // Frame i of the buffer holds left = i % 30000 + 1, right = -left.
        auto* frames = static_cast<int16_t*>(in.pcmAudioBuffer->mData);
        for (uint32_t i = 0; i < in.pcmBufferTotalFrameCount; ++i) {
            frames[2 * i] = static_cast<int16_t>(i % 30000 + 1);
            frames[2 * i + 1] = static_cast<int16_t>(-(static_cast<int>(i % 30000) + 1));
        }
    }
    void TearDown() override {
        player->dispose();
        main.loop().sync([] {});
    }
    RPLQueueEntryRef entry(const char* name, int64_t queued, int64_t lastQueued, int64_t played = 0) {
        auto e = RPLQueueEntry::initWithDataSource(nullptr, name);
        std::lock_guard guard(e->spinLock);
        e->framesQueued = queued;
        e->lastFrameQueued = lastQueued;
        e->framesPlayed = played;
        return e;
    }
    void set(RPLQueueEntryRef playing, RPLQueueEntryRef reading, IS state, uint32_t start, uint32_t used) {
        auto& in = player->internals();
        std::lock_guard lock(in.playerMutex);
        in.setPlayingEntry(std::move(playing));
        in.setReadingEntry(std::move(reading));
        in.setInternalState(state);
        std::lock_guard guard(in.pcmBufferSpinLock);
        in.pcmBufferFrameStartIndex = start;
        in.pcmBufferUsedFrameCount = used;
    }
    // One render call; returns the left samples. `flags` goes in as the device's flags; the
    // callback's answer is left in lastFlags.
    std::vector<int16_t> render(uint32_t frames, audio::RenderFlags flags = 0) {
        std::vector<int16_t> out(2 * frames, 7);
        audio::AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = 2;
        list.mBuffers[0].mDataByteSize = frames * 4;
        list.mBuffers[0].mData = out.data();
        RPLAudioPlayer::outputRenderCallback(player.get(), &flags, nullptr, 0, frames, &list);
        lastFlags = flags;
        lastByteSize = list.mBuffers[0].mDataByteSize;
        std::vector<int16_t> left;
        for (size_t i = 0; i < out.size(); i += 2)
            left.push_back(out[i]);
        return left;
    }
    uint32_t used() {
        std::lock_guard guard(player->internals().pcmBufferSpinLock);
        return player->internals().pcmBufferUsedFrameCount;
    }
    uint32_t start() {
        std::lock_guard guard(player->internals().pcmBufferSpinLock);
        return player->internals().pcmBufferFrameStartIndex;
    }
    static int16_t at(uint32_t frame) { return static_cast<int16_t>(frame % 30000 + 1); }
    static int64_t played(const RPLQueueEntryRef& e) {
        std::lock_guard guard(e->spinLock);
        return e->framesPlayed;
    }

    testing::MainThread main;
    std::shared_ptr<RPLAudioPlayer> player;
    uint32_t lastByteSize = 0;
    audio::RenderFlags lastFlags = 0;
};

TEST_F(RenderCallback, WrappedRegionIsCopiedInTwoPiecesAndTheRestIsAnUnderrun) {
    const uint32_t total = player->internals().pcmBufferTotalFrameCount;
    auto a = entry("a", 1000000, -1);
    set(a, a, IS::Playing, total - 100, 300);
    const auto left = render(512);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(left[i], at(total - 100 + i)) << i;
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(left[100 + i], at(i)) << i;
    for (uint32_t i = 300; i < 512; ++i)
        ASSERT_EQ(left[i], 0) << i;
    EXPECT_EQ(lastByteSize, 300u * 4);
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(start(), 200u);
    EXPECT_EQ(player->internalState(), IS::Rebuffering);
    EXPECT_EQ(played(a), 300);
}

TEST_F(RenderCallback, FullBufferIsServedFromStartToTheEndThenFromZero) {
    const uint32_t total = player->internals().pcmBufferTotalFrameCount;
    auto a = entry("a", 1000000, -1);
    set(a, a, IS::Playing, total - 10, total);
    const auto left = render(512);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(left[i], at(total - 10 + i));
    for (uint32_t i = 0; i < 502; ++i)
        ASSERT_EQ(left[10 + i], at(i));
    EXPECT_EQ(used(), total - 512);
    EXPECT_EQ(player->internalState(), IS::Playing);
}

TEST_F(RenderCallback, HoldDecisionByState) {
    struct Case {
        IS state;
        int64_t queued;
        int64_t lastQueued;
        uint32_t used;
        bool readingIsPlaying;
        bool plays;
    };
    const Case cases[] = {
        {IS::Rebuffering, 500000, -1, 330749, true, false},
        {IS::Rebuffering, 500000, -1, 330750, true, true},
        {IS::Rebuffering, 500000, 510000, 10000, true, true}, // all remaining frames buffered
        {IS::WaitingForDataAfterSeek, 5000, -1, 1023, true, false},
        {IS::WaitingForDataAfterSeek, 5000, -1, 1024, true, true},
        {IS::WaitingForDataAfterSeek, 5000, 5600, 600, true, true},
        {IS::WaitingForData, 44099, -1, 44099, true, false},
        {IS::WaitingForData, 44100, -1, 44100, true, true},
        {IS::WaitingForData, 10000, 10000, 10000, true, true}, // whole item shorter than the start
        {IS::WaitingForData, 100, -1, 100, false, true},       // not being read: never holds
        {IS::Playing, 10, -1, 10, true, true},
    };
    for (const auto& c : cases) {
        auto a = entry("a", c.queued, c.lastQueued);
        auto other = entry("b", 0, -1);
        set(a, c.readingIsPlaying ? a : other, c.state, 0, c.used);
        const auto left = render(8);
        SCOPED_TRACE(static_cast<int>(c.state));
        SCOPED_TRACE(c.used);
        EXPECT_EQ(left[0] != 0, c.plays);
        EXPECT_EQ(used(), c.plays ? c.used - 8 : c.used);
    }
}

// A block without audio is flagged as silence. An offline device (which drops such blocks and
// asks again) never gets a block that is part audio, part silence while more audio may come;
// at the end of the queue it gets the short block, its byte size saying how much is audio.
TEST_F(RenderCallback, OfflineDevicesGetWholeBlocksOfAudioExceptAtTheEndOfTheQueue) {
    struct Case {
        const char* what;
        IS state;
        uint32_t used;
        bool dataEnded;    // the entry's data has ended and nothing is read any more
        bool moreUpcoming; // another item waits in the upcoming queue
        bool offline;
        uint32_t copied; // frames taken from the buffer; 0: the block is flagged as silence
    };
    const Case cases[] = {
        {"short block while reading, paced", IS::Playing, 300, false, false, false, 300},
        {"short block while reading, offline", IS::Playing, 300, false, false, true, 0},
        {"short block at the end of the queue", IS::Playing, 300, true, false, true, 300},
        {"short block before a queued item", IS::Playing, 300, true, true, true, 0},
        {"whole block, offline", IS::Playing, 600, false, false, true, 512},
        {"waiting to start, paced", IS::WaitingForData, 600, false, false, false, 0},
        {"waiting to start, offline", IS::WaitingForData, 600, false, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = entry("a", c.used, c.dataEnded ? c.used : -1);
        set(a, c.dataEnded ? nullptr : a, c.state, 0, c.used);
        {
            auto& in = player->internals();
            std::lock_guard lock(in.playerMutex);
            in.upcomingQueue.removeAllObjects();
            if (c.moreUpcoming)
                in.upcomingQueue.enqueue(entry("next", 0, -1));
            in.upcomingQueueChanged();
        }
        const auto left = render(512, c.offline ? audio::kRenderFlagOfflineRender : 0);
        EXPECT_EQ(used(), c.used - c.copied);
        EXPECT_EQ(played(a), c.copied);
        EXPECT_EQ((lastFlags & audio::kRenderFlagOutputIsSilence) != 0, c.copied == 0);
        if (c.copied > 0 && c.copied < 512) {
            EXPECT_EQ(lastByteSize, c.copied * 4);
            EXPECT_EQ(left[c.copied - 1], at(c.copied - 1));
            EXPECT_EQ(left[c.copied], 0);
        }
    }
}

TEST_F(RenderCallback, SilenceAfterASeekBecomesPlayingAfterTheGracePeriod) {
    auto a = entry("a", 0, -1);
    set(a, a, IS::WaitingForDataAfterSeek, 0, 0);
    for (int i = 0; i < 43; ++i) // 22,016 frames of silence
        render(512);
    EXPECT_EQ(player->internalState(), IS::WaitingForDataAfterSeek);
    render(512); // 22,528 > 22,050
    EXPECT_EQ(player->internalState(), IS::Playing);
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Playing);
}

TEST_F(RenderCallback, MutedDrainsSilentlyAndPausedConsumesNothing) {
    auto a = entry("a", 100000, -1);
    set(a, a, IS::Playing, 0, 2000);
    player->mute();
    auto left = render(512);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(used(), 1488u);
    EXPECT_EQ(played(a), 512);
    player->unmute();

    std::atomic<int> filterCalls{0};
    player->addFrameFilter([&](uint32_t, uint32_t, uint32_t frames, void*) { filterCalls += frames == 512; },
                           "count", std::nullopt);
    set(a, a, IS::Paused, 0, 2000);
    left = render(512);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(used(), 2000u);
    EXPECT_EQ(played(a), 512);
    EXPECT_EQ(filterCalls.load(), 1);
}

TEST_F(RenderCallback, OneCallCreditsTheEndOfOneEntryAndTheStartOfTheNext) {
    auto a = entry("a", 100, 100);
    auto b = entry("b", 5000, -1);
    {
        auto& in = player->internals();
        std::lock_guard lock(in.playerMutex);
        in.bufferingQueue.enqueue(b);
    }
    set(a, b, IS::Playing, 0, 5100);
    const auto left = render(512);
    EXPECT_EQ(left[511], at(511));
    EXPECT_EQ(played(a), 100);
    EXPECT_EQ(played(b), 412);
    EXPECT_EQ(player->currentlyPlayingQueueItemId(), RPLQueueItemId("b"));
}

TEST_F(RenderCallback, AnEntryWhoseDataEndedAfterItsLastFrameEndsOnTheNextCall) {
    auto a = entry("a", 100, -1, 100);
    set(a, nullptr, IS::Playing, 0, 0);
    render(64);
    EXPECT_EQ(player->currentlyPlayingQueueItemId(), RPLQueueItemId("a"));
    {
        std::lock_guard guard(a->spinLock);
        a->lastFrameQueued = 100;
    }
    render(64);
    EXPECT_TRUE(player->currentlyPlayingQueueItemId().isNull());
}

TEST_F(RenderCallback, EqualizerSwitchSettlesWithAndWithoutEqualizerUnit) {
    // No bands: switching on has nothing to switch, so nothing is pending.
    player->setEqualizerEnabled(true);
    EXPECT_FALSE(player->internals().equalizerSwitchPending());
    render(64);
    EXPECT_FALSE(player->internals().equalizerOn.load());

    RPLAudioPlayerOptions options;
    options.equalizerBandFrequencies[0] = 60;
    options.equalizerBandFrequencies[1] = 150;
    options.equalizerBandFrequencies[3] = 1000;
    make(options);
    EXPECT_EQ(player->internals().eqBandCount, 2u);
    EXPECT_TRUE(player->equalizerEnabled());
    EXPECT_TRUE(player->internals().equalizerOn.load());
    player->setEqualizerEnabled(false);
    render(64);
    EXPECT_FALSE(player->internals().equalizerOn.load());
    EXPECT_FALSE(player->internals().equalizerSwitchPending());
    player->setEqualizerEnabled(true);
    render(64);
    EXPECT_TRUE(player->internals().equalizerOn.load());
}

TEST_F(RenderCallback, FrameFilterListOperations) {
    const auto names = [&] {
        std::vector<std::string> out;
        if (auto list = player->frameFilters())
            for (const auto& e : *list)
                out.push_back(e->name());
        return out;
    };
    const FrameFilterCallback none = [](uint32_t, uint32_t, uint32_t, void*) {};
    EXPECT_EQ(player->frameFilters(), nullptr);
    player->appendFrameFilterWithName("a", none);
    player->appendFrameFilterWithName("b", none);
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
    player->removeFrameFilterWithName("a");
    player->removeFrameFilterWithName("b");
    EXPECT_EQ(player->frameFilters(), nullptr);
    player->addFrameFilter(none, "x", std::nullopt);
    player->addFrameFilter(none, "y", "x");
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "y"}));
    player->addFrameFilterWithName("z", "x", none);
    EXPECT_EQ(names(), (std::vector<std::string>{"z", "x", "y"}));
    player->addFrameFilter(none, "x", std::nullopt);
    player->addFrameFilter(none, "w", "x"); // after each of the two x
    EXPECT_EQ(names(), (std::vector<std::string>{"z", "x", "w", "y", "x", "w"}));
    player->addFrameFilter(none, "v", "nobody");
    EXPECT_EQ(names().size(), 6u);
    player->removeFrameFilterWithName("nobody");
    EXPECT_EQ(names(), (std::vector<std::string>{"z", "x", "w", "y", "x", "w"}));

    player->setMeteringEnabled(true);
    player->setMeteringEnabled(true);
    auto current = names();
    EXPECT_EQ(std::count(current.begin(), current.end(), "RPLMeteringFilter"), 1);
    EXPECT_EQ(current.front(), "RPLMeteringFilter");
    player->setMeteringEnabled(false);
    EXPECT_FALSE(player->meteringEnabled());
    current = names();
    EXPECT_EQ(std::count(current.begin(), current.end(), "RPLMeteringFilter"), 0);
}

TEST_F(RenderCallback, MeteringMeasuresTheRenderedBlock) {
    player->setMeteringEnabled(true);
    auto& in = player->internals();
    auto* frames = static_cast<int16_t*>(in.pcmAudioBuffer->mData);
    for (int i = 0; i < 512; ++i) {
        frames[2 * i] = 16384;
        frames[2 * i + 1] = 0;
    }
    auto a = entry("a", 100000, -1);
    set(a, a, IS::Playing, 0, 512);
    render(512);
    EXPECT_NEAR(player->peakPowerInDecibelsForChannel(0), -2.63, 0.01);
    EXPECT_NEAR(player->averagePowerInDecibelsForChannel(0), -10.71, 0.01);
    EXPECT_EQ(player->peakPowerInDecibelsForChannel(1), -60.0f);
}

} // namespace
} // namespace ondabar

namespace ondabar {
namespace {

TEST(ConverterCreation, AFailedCreationIsTriedAgainForTheNextEntryOfThatFormat) {
    testing::MainThread main;
    auto player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
    auto& in = player->internals();
    audio::AudioStreamBasicDescription unknown{};
    unknown.mSampleRate = 44100;
    unknown.mFormatID = audio::fourCC("zzzz");
    unknown.mChannelsPerFrame = 2;
    unknown.mFramesPerPacket = 1;
    // A converter for one format, then a failed creation for another.
    in.createAudioConverter(audio::canonicalAudioStreamBasicDescription);
    ASSERT_NE(in.audioConverterRef, nullptr);
    in.createAudioConverter(unknown);
    EXPECT_EQ(in.audioConverterRef, nullptr);
    EXPECT_FALSE(audio::sameFormat(in.audioConverterAudioStreamBasicDescription,
                                   audio::canonicalAudioStreamBasicDescription));
    // A later entry of the first format gets a converter again instead of dropping its packets.
    in.createAudioConverter(audio::canonicalAudioStreamBasicDescription);
    EXPECT_NE(in.audioConverterRef, nullptr);
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Error);
    player->dispose();
    main.loop().sync([] {});
}

} // namespace
} // namespace ondabar

namespace ondabar {
namespace {

TEST(OutputGraph, ChainsVolumeAndGains) {
    testing::MainThread main;
    {
        auto player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
        auto& in = player->internals();
        EXPECT_EQ(in.eqNode, 0u);
        EXPECT_EQ(in.mixerNode, 0u);
        EXPECT_NE(in.outputNode, 0u);
        player->setVolume(0.25f);
        float value = 0;
        ASSERT_EQ(in.outputUnit->getParameter(audio::kOutputParamVolume, audio::kUnitScopeOutput, 0, &value),
                  audio::kAudioOK);
        EXPECT_EQ(value, 0.25f);
        player->setGain(6.0f, 0); // no equalizer: nothing happens
        EXPECT_NE(player->state(), RPLAudioPlayerState::Error);
        player->dispose();
    }
    {
        RPLAudioPlayerOptions options;
        options.enableVolumeMixer = true;
        for (int i = 0; i < RPLAudioPlayerOptions::kMaxEqualizerBands; ++i)
            options.equalizerBandFrequencies[i] = 50.0f * static_cast<float>(i + 1);
        auto player = RPLAudioPlayer::initWithOptions(options, testing::manualDevice());
        auto& in = player->internals();
        EXPECT_NE(in.eqNode, 0u);
        EXPECT_NE(in.mixerNode, 0u);
        EXPECT_EQ(in.eqBandCount, 24u);
        EXPECT_TRUE(in.equalizerOn.load());
        player->setVolume(0.5f);
        float value = 0;
        ASSERT_EQ(in.mixerUnit->getParameter(audio::kMixerParamVolume, audio::kUnitScopeOutput, 0, &value),
                  audio::kAudioOK);
        EXPECT_EQ(value, 0.5f);
        player->setGain(-3.0f, 2);
        ASSERT_EQ(in.eqUnit->getParameter(audio::kEqualizerParamGain + 2, audio::kUnitScopeGlobal, 0, &value),
                  audio::kAudioOK);
        EXPECT_EQ(value, -3.0f);
        EXPECT_NE(player->state(), RPLAudioPlayerState::Error);
        player->dispose();
    }
    main.loop().sync([] {});
}

} // namespace
} // namespace ondabar
