// The render callback, driven exactly: the test builds the components the callback reads (PCM
// buffer, entries, state), makes one render call with a chosen frame count, and checks what came
// out, what the buffer and the entries count, and what was handed on to the playback thread.

#include "engine/AudioPlayerRender.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using IS = RPLAudioPlayerInternalState;

// The render callback's collaborators, without a player. The test thread is the render thread;
// `producer` stands for the playback thread where the PCM buffer needs a producer, and `drain`
// for the playback thread's side of the records (only the observed states are applied).
class RenderRig {
public:
    explicit RenderRig(RenderThresholds thresholds = {44100, 330750, 22050})
        : stateMachine([this](RPLAudioPlayerState, RPLAudioPlayerState) { ++announcements; })
        , pcmBuffer(441000)
        , queues(retirement)
        , filters(retirement)
        , graph({}, {}, {}, [] {})
        , renderer({pcmBuffer, queues, stateMachine, filters, graph, records, wakeSignal, retirement, muted,
                    waiting},
                   thresholds) {
        // Frame i of the storage holds left = i % 30000 + 1, right = -left.
        auto* frames = reinterpret_cast<int16_t*>(pcmBuffer.storage());
        for (uint32_t i = 0; i < pcmBuffer.totalFrameCount(); ++i) {
            frames[2 * i] = at(i);
            frames[2 * i + 1] = static_cast<int16_t>(-at(i));
        }
    }
    static int16_t at(uint32_t frame) { return static_cast<int16_t>(frame % 30000 + 1); }

    // The buffer holds `used` frames from storage index `start` (a fresh buffer, produced on the
    // producer thread and consumed here, as the real threads do).
    void setBuffer(uint32_t start, uint32_t used) {
        pcmBuffer.reset();
        const uint32_t index = pcmBuffer.frameStartIndex();
        const uint32_t skip = (start + pcmBuffer.totalFrameCount() - index) % pcmBuffer.totalFrameCount();
        if (skip > 0) {
            producer.sync([&] { pcmBuffer.producerCommit(skip); });
            std::vector<uint8_t> scratch(static_cast<size_t>(skip) * 4);
            ASSERT_EQ(pcmBuffer.consumerRead(scratch.data(), skip), skip);
        }
        producer.sync([&] { pcmBuffer.producerCommit(used); });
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
        queues.setPlayingEntry(std::move(playing));
        queues.setReadingEntry(std::move(reading));
        stateMachine.setInternalState(state);
        setBuffer(start, used);
    }
    // One render call; returns the left samples. `flags` goes in as the output's flags; the
    // callback's answer is left in lastFlags.
    std::vector<int16_t> render(uint32_t frames, audio::RenderFlags flags = 0) {
        std::vector<int16_t> out(2 * frames, 7);
        audio::AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = 2;
        list.mBuffers[0].mDataByteSize = frames * 4;
        list.mBuffers[0].mData = out.data();
        renderer.render(frames, &list, &flags);
        lastFlags = flags;
        lastByteSize = list.mBuffers[0].mDataByteSize;
        std::vector<int16_t> left;
        for (size_t i = 0; i < out.size(); i += 2)
            left.push_back(out[i]);
        return left;
    }
    // The records handed on since the last drain; observed states are applied.
    std::vector<RenderRecord> drain() {
        std::vector<RenderRecord> out;
        RenderRecord r;
        while (records.pop(r)) {
            if (r.kind == RenderRecord::Kind::StateObserved)
                stateMachine.applyObservedState(r.state, r.stateGeneration);
            out.push_back(r);
        }
        wakeSignal.take();
        return out;
    }
    static int64_t played(const RPLQueueEntryRef& e) {
        std::lock_guard guard(e->spinLock);
        return e->framesPlayed;
    }

    testing::LoopThread producer;
    int announcements = 0;
    realtime::RenderRetirement retirement;
    PlayerStateMachine stateMachine;
    PcmRingBuffer pcmBuffer;
    PlayerQueues queues;
    FrameFilterChain filters;
    OutputGraphController graph;
    PlayerRenderRecords records;
    WakeSignal wakeSignal;
    std::atomic<bool> muted{false};
    std::atomic<bool> waiting{false};
    PlayerRenderer renderer;
    audio::RenderFlags lastFlags = 0;
    uint32_t lastByteSize = 0;
};

bool handsOnState(const std::vector<RenderRecord>& records, IS state) {
    return std::any_of(records.begin(), records.end(), [&](const RenderRecord& r) {
        return r.kind == RenderRecord::Kind::StateObserved && r.state == state;
    });
}

bool handsOnEndOf(const std::vector<RenderRecord>& records, const RPLQueueEntryRef& entry, int64_t frame) {
    return std::any_of(records.begin(), records.end(), [&](const RenderRecord& r) {
        return r.kind == RenderRecord::Kind::ItemEnded && r.entrySerial == entry->serial && r.frame == frame;
    });
}

TEST(RenderCallback, WrappedRegionIsCopiedInTwoPiecesAndTheRestIsAnUnderrun) {
    RenderRig rig;
    const uint32_t total = rig.pcmBuffer.totalFrameCount();
    auto a = rig.entry("a", 1000000, -1);
    rig.set(a, a, IS::Playing, total - 100, 300);
    const auto left = rig.render(512);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(left[i], RenderRig::at(total - 100 + i)) << i;
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(left[100 + i], RenderRig::at(i)) << i;
    for (uint32_t i = 300; i < 512; ++i)
        ASSERT_EQ(left[i], 0) << i;
    EXPECT_EQ(rig.lastByteSize, 300u * 4);
    EXPECT_EQ(rig.pcmBuffer.usedFrameCount(), 0u);
    EXPECT_EQ(rig.pcmBuffer.frameStartIndex(), 200u);
    EXPECT_EQ(RenderRig::played(a), 300);
    // The state change is the playback thread's to make; the render thread hands it on.
    EXPECT_EQ(rig.stateMachine.internalState(), IS::Playing);
    const auto records = rig.drain();
    EXPECT_TRUE(handsOnState(records, IS::Rebuffering));
    EXPECT_EQ(rig.stateMachine.internalState(), IS::Rebuffering);
    EXPECT_EQ(rig.stateMachine.state(), RPLAudioPlayerState::Buffering);
}

TEST(RenderCallback, FullBufferIsServedFromStartToTheEndThenFromZero) {
    RenderRig rig;
    const uint32_t total = rig.pcmBuffer.totalFrameCount();
    auto a = rig.entry("a", 1000000, -1);
    rig.set(a, a, IS::Playing, total - 10, total);
    const auto left = rig.render(512);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(left[i], RenderRig::at(total - 10 + i));
    for (uint32_t i = 0; i < 502; ++i)
        ASSERT_EQ(left[10 + i], RenderRig::at(i));
    EXPECT_EQ(rig.pcmBuffer.usedFrameCount(), total - 512);
    EXPECT_TRUE(rig.drain().empty()); // Playing stays Playing: nothing to hand on
}

TEST(RenderCallback, HoldDecisionByState) {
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
    RenderRig rig;
    for (const auto& c : cases) {
        auto a = rig.entry("a", c.queued, c.lastQueued);
        auto other = rig.entry("b", 0, -1);
        rig.set(a, c.readingIsPlaying ? a : other, c.state, 0, c.used);
        const auto left = rig.render(8);
        SCOPED_TRACE(static_cast<int>(c.state));
        SCOPED_TRACE(c.used);
        EXPECT_EQ(left[0] != 0, c.plays);
        EXPECT_EQ(rig.pcmBuffer.usedFrameCount(), c.plays ? c.used - 8 : c.used);
        // Frames that flow make the state Playing.
        EXPECT_EQ(handsOnState(rig.drain(), IS::Playing), c.plays && c.state != IS::Playing);
    }
}

// A block without audio is flagged as silence. An offline output (which drops such blocks and
// asks again) never gets a block that is part audio, part silence while more audio may come;
// at the end of the queue it gets the short block, its byte size saying how much is audio.
TEST(RenderCallback, OfflineOutputsGetWholeBlocksOfAudioExceptAtTheEndOfTheQueue) {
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
    RenderRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = rig.entry("a", c.used, c.dataEnded ? c.used : -1);
        rig.queues.clear();
        if (c.moreUpcoming)
            rig.queues.enqueueUpcoming(rig.entry("next", 0, -1));
        rig.set(a, c.dataEnded ? nullptr : a, c.state, 0, c.used);
        const auto left = rig.render(512, c.offline ? audio::kRenderFlagOfflineRender : 0);
        EXPECT_EQ(rig.pcmBuffer.usedFrameCount(), c.used - c.copied);
        EXPECT_EQ(RenderRig::played(a), c.copied);
        EXPECT_EQ((rig.lastFlags & audio::kRenderFlagOutputIsSilence) != 0, c.copied == 0);
        if (c.copied > 0 && c.copied < 512) {
            EXPECT_EQ(rig.lastByteSize, c.copied * 4);
            EXPECT_EQ(left[c.copied - 1], RenderRig::at(c.copied - 1));
            EXPECT_EQ(left[c.copied], 0);
        }
        rig.drain();
    }
}

TEST(RenderCallback, SilenceAfterASeekBecomesPlayingAfterTheGracePeriod) {
    RenderRig rig;
    auto a = rig.entry("a", 0, -1);
    rig.set(a, a, IS::WaitingForDataAfterSeek, 0, 0);
    for (int i = 0; i < 43; ++i) // 22,016 frames of silence
        rig.render(512);
    EXPECT_TRUE(rig.drain().empty());
    rig.render(512); // 22,528 > 22,050
    EXPECT_TRUE(handsOnState(rig.drain(), IS::Playing));
    EXPECT_EQ(rig.stateMachine.state(), RPLAudioPlayerState::Playing);
    EXPECT_EQ(rig.stateMachine.internalState(), IS::Playing);
}

TEST(RenderCallback, MutedDrainsSilentlyAndPausedConsumesNothing) {
    RenderRig rig;
    auto a = rig.entry("a", 100000, -1);
    rig.set(a, a, IS::Playing, 0, 2000);
    rig.muted = true;
    auto left = rig.render(512);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(rig.pcmBuffer.usedFrameCount(), 1488u);
    EXPECT_EQ(RenderRig::played(a), 512);
    EXPECT_EQ(rig.lastFlags & audio::kRenderFlagOutputIsSilence, 0u) << "muted audio is audio";
    rig.muted = false;

    std::atomic<int> filterCalls{0};
    rig.filters.update(
        [&](const RPLFrameFilterList&) {
            return RPLFrameFilterList{RPLFrameFilterEntry::initWithFilter(
                [&](uint32_t, uint32_t, uint32_t frames, void*) { filterCalls += frames == 512; }, "count")};
        },
        true);
    rig.set(a, a, IS::Paused, 0, 2000);
    left = rig.render(512);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(rig.pcmBuffer.usedFrameCount(), 2000u);
    EXPECT_EQ(RenderRig::played(a), 512);
    EXPECT_EQ(filterCalls.load(), 1);
    EXPECT_FALSE(handsOnState(rig.drain(), IS::Rebuffering)) << "nothing changes a paused player's state";
}

// One call plays the last 100 frames of a and the first 412 of b, which was read ahead: a's end
// is handed on at its frame count and b gets its frames. Until the playback thread has made b the
// playing item, the render thread goes on with b, in WaitingForData as the transition sets it.
TEST(RenderCallback, OneCallCreditsTheEndOfOneEntryAndTheStartOfTheNext) {
    RenderRig rig;
    auto a = rig.entry("a", 100, 100);
    auto b = rig.entry("b", 50000, -1);
    rig.queues.enqueueBuffering(b);
    rig.set(a, b, IS::Playing, 0, 50100);
    const auto left = rig.render(512);
    EXPECT_EQ(left[511], RenderRig::at(511));
    EXPECT_EQ(RenderRig::played(a), 100);
    EXPECT_EQ(RenderRig::played(b), 412);
    const auto records = rig.drain();
    EXPECT_TRUE(handsOnEndOf(records, a, 100));
    EXPECT_TRUE(a->endReported.load());
    // b is read, has 50,000 of the 44,100 frames to start: it plays on, credited to b.
    rig.render(512);
    EXPECT_EQ(RenderRig::played(a), 100);
    EXPECT_EQ(RenderRig::played(b), 924);
    EXPECT_TRUE(handsOnState(rig.drain(), IS::Playing)) << "from the WaitingForData the transition sets";
}

TEST(RenderCallback, AnEntryWhoseDataEndedAfterItsLastFrameEndsOnTheNextCall) {
    RenderRig rig;
    auto a = rig.entry("a", 100, -1, 100);
    rig.set(a, nullptr, IS::Playing, 0, 0);
    rig.render(64);
    EXPECT_FALSE(handsOnEndOf(rig.drain(), a, 100));
    {
        std::lock_guard guard(a->spinLock);
        a->lastFrameQueued = 100;
    }
    rig.render(64);
    EXPECT_TRUE(handsOnEndOf(rig.drain(), a, 100));
    rig.render(64);
    EXPECT_FALSE(handsOnEndOf(rig.drain(), a, 100)) << "handed on once";
}

// A state set after what the render thread saw wins over the change the render thread asked for.
TEST(RenderCallback, AStateSetMeanwhileOvertakesWhatTheRenderThreadObserved) {
    RenderRig rig;
    auto a = rig.entry("a", 1000000, -1);
    rig.set(a, a, IS::Playing, 0, 100);
    rig.render(512); // an underrun: Rebuffering is asked for
    rig.stateMachine.setInternalState(IS::WaitingForData);
    rig.drain();
    EXPECT_EQ(rig.stateMachine.internalState(), IS::WaitingForData);
}

TEST(RenderCallback, MeteringMeasuresTheRenderedBlock) {
    RenderRig rig;
    rig.filters.setMeteringEnabled(true);
    auto* frames = reinterpret_cast<int16_t*>(rig.pcmBuffer.storage());
    for (int i = 0; i < 512; ++i) {
        frames[2 * i] = 16384;
        frames[2 * i + 1] = 0;
    }
    auto a = rig.entry("a", 100000, -1);
    rig.set(a, a, IS::Playing, 0, 512);
    rig.render(512);
    EXPECT_NEAR(rig.filters.peakPowerInDecibelsForChannel(0), -2.63, 0.01);
    EXPECT_NEAR(rig.filters.averagePowerInDecibelsForChannel(0), -10.71, 0.01);
    EXPECT_EQ(rig.filters.peakPowerInDecibelsForChannel(1), -60.0f);
}

// The player-level operations on the filter list and the equalizer switch, which the render
// thread asks for and the playback thread makes.
class PlayerRenderSide : public ::testing::Test {
protected:
    void make(RPLAudioPlayerOptions options) {
        if (player)
            player->dispose();
        player = RPLAudioPlayer::initWithOptions(options, testing::manualDevice());
        output = testing::manualOutputOf(*player);
        ASSERT_NE(output, nullptr);
    }
    void TearDown() override {
        player->dispose();
        main.loop().sync([] {});
    }
    testing::MainThread main;
    std::shared_ptr<RPLAudioPlayer> player;
    std::shared_ptr<testing::ManualOutput> output;
};

TEST_F(PlayerRenderSide, EqualizerSwitchSettlesWithAndWithoutEqualizerUnit) {
    make({});
    // No bands: switching on has nothing to switch, so nothing is pending.
    player->setEqualizerEnabled(true);
    EXPECT_FALSE(RPLAudioPlayerTestAccess::outputGraph(*player).equalizerSwitchPending());
    EXPECT_FALSE(RPLAudioPlayerTestAccess::outputGraph(*player).equalizerOn());

    RPLAudioPlayerOptions options;
    options.equalizerBandFrequencies[0] = 60;
    options.equalizerBandFrequencies[1] = 150;
    options.equalizerBandFrequencies[3] = 1000;
    make(options);
    const auto& graph = RPLAudioPlayerTestAccess::outputGraph(*player);
    EXPECT_EQ(graph.eqBandCount, 2u);
    EXPECT_TRUE(player->equalizerEnabled());
    EXPECT_TRUE(graph.equalizerOn());
    // An item that never ends keeps the output running.
    auto a = std::make_shared<testing::ScriptedDataSource>(testing::makeWav(1000), audio::kFileTypeWAVE);
    a->holdEnd = true;
    player->playDataSource(a, "a");
    ASSERT_TRUE(testing::eventually([&] { return output->isRunning(); }));
    for (const bool enabled : {false, true}) {
        player->setEqualizerEnabled(enabled);
        output->render(64); // the render thread asks; the playback thread switches
        EXPECT_TRUE(testing::eventually([&] { return graph.equalizerOn() == enabled; }));
        EXPECT_FALSE(graph.equalizerSwitchPending());
    }
}

TEST_F(PlayerRenderSide, FrameFilterListOperations) {
    make({});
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

TEST_F(PlayerRenderSide, OutputGraphChainsVolumeAndGains) {
    make({});
    {
        const auto& graph = RPLAudioPlayerTestAccess::outputGraph(*player);
        EXPECT_EQ(graph.eqNode, 0u);
        EXPECT_EQ(graph.mixerNode, 0u);
        EXPECT_NE(graph.outputNode, 0u);
        player->setVolume(0.25f);
        float value = 0;
        ASSERT_EQ(
            graph.outputUnit->getParameter(audio::kOutputParamVolume, audio::kUnitScopeOutput, 0, &value),
            audio::kAudioOK);
        EXPECT_EQ(value, 0.25f);
        player->setGain(6.0f, 0); // no equalizer: nothing happens
        EXPECT_NE(player->state(), RPLAudioPlayerState::Error);
    }
    RPLAudioPlayerOptions options;
    options.enableVolumeMixer = true;
    for (int i = 0; i < RPLAudioPlayerOptions::kMaxEqualizerBands; ++i)
        options.equalizerBandFrequencies[i] = 50.0f * static_cast<float>(i + 1);
    make(options);
    const auto& graph = RPLAudioPlayerTestAccess::outputGraph(*player);
    EXPECT_NE(graph.eqNode, 0u);
    EXPECT_NE(graph.mixerNode, 0u);
    EXPECT_EQ(graph.eqBandCount, 24u);
    EXPECT_TRUE(graph.equalizerOn());
    player->setVolume(0.5f);
    float value = 0;
    ASSERT_EQ(graph.mixerUnit->getParameter(audio::kMixerParamVolume, audio::kUnitScopeOutput, 0, &value),
              audio::kAudioOK);
    EXPECT_EQ(value, 0.5f);
    player->setGain(-3.0f, 2);
    ASSERT_EQ(graph.eqUnit->getParameter(audio::kEqualizerParamGain + 2, audio::kUnitScopeGlobal, 0, &value),
              audio::kAudioOK);
    EXPECT_EQ(value, -3.0f);
    EXPECT_NE(player->state(), RPLAudioPlayerState::Error);
}

} // namespace
} // namespace ondabar
