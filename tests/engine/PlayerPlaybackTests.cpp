// The player end to end with scripted data sources, the real parser and converter, and a manual
// output device whose render calls the test makes itself.

#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDataSource;

// The value of the left sample of frame `i` of makeWav(…, offset).
int16_t patternAt(uint32_t i, int16_t offset = 0) {
    return static_cast<int16_t>(i % 30000 + 1 + offset);
}

class PlayerPlayback : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void start(RPLAudioPlayerOptions options) {
        if (player) {
            player->dispose();
            player->setDelegate(nullptr);
        }
        player = RPLAudioPlayer::initWithOptions(options, testing::manualDevice());
        player->setDelegate(&delegate);
        output = testing::manualOutputOf(*player);
        ASSERT_NE(output, nullptr);
    }
    void TearDown() override {
        player->dispose();
        player->setDelegate(nullptr);
        main.loop().sync([] {}); // posted events have run
    }
    // Renders blocks until `done` holds or `maxFrames` were rendered; returns the left samples.
    std::vector<int16_t> renderUntil(const std::function<bool()>& done, uint32_t block = 512,
                                     uint32_t maxFrames = 2000000) {
        std::vector<int16_t> left;
        for (uint32_t rendered = 0; rendered < maxFrames && !done(); rendered += block) {
            const auto samples = output->render(block);
            for (size_t i = 0; i < samples.size(); i += 2)
                left.push_back(samples[i]);
            // Like a device, leave the decoder time between blocks, so that a loaded machine does
            // not turn into underruns the test did not ask for.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return left;
    }
    static std::vector<int16_t> withoutSilence(const std::vector<int16_t>& left) {
        std::vector<int16_t> out;
        for (auto v : left)
            if (v != 0)
                out.push_back(v);
        return out;
    }

    testing::MainThread main;
    testing::RecordingPlayerDelegate delegate;
    std::shared_ptr<RPLAudioPlayer> player;
    std::shared_ptr<testing::ManualOutput> output;
};

TEST_F(PlayerPlayback, OneWavPlaysToTheEndWithItsEventsOnTheMainThread) {
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Ready);
    auto source = std::make_shared<ScriptedDataSource>(testing::makeWav(20000), audio::kFileTypeWAVE);
    player->playDataSource(source, "a");
    ASSERT_TRUE(delegate.waitFor("buffered a"));
    // The only item ends the queue, and its finish says so.
    const auto finished = [&] { return delegate.has("finish a 1"); };
    const auto left = renderUntil(finished);
    ASSERT_TRUE(testing::eventually(finished)) << ::testing::PrintToString(delegate.events());
    // Every frame once, in order, then silence.
    size_t first = 0;
    while (first < left.size() && left[first] == 0)
        ++first;
    ASSERT_GE(left.size(), first + 20000);
    for (uint32_t i = 0; i < 20000; ++i)
        ASSERT_EQ(left[first + i], patternAt(i)) << i;
    for (size_t i = first + 20000; i < left.size(); ++i)
        ASSERT_EQ(left[i], 0);
    auto events = delegate.itemEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "start a");
    EXPECT_EQ(events[1], "buffered a");
    EXPECT_EQ(events[2], "finish a 1");
    EXPECT_NEAR(delegate.lastProgress(), 20000 / 44100.0, 1e-9);
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; }));
    EXPECT_EQ(player->stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
    for (const auto id : delegate.threads())
        EXPECT_EQ(id, main.id());
    // The first item's log line names nothing as finished.
    bool sawNothing = false;
    for (const auto& line : delegate.logs())
        sawNothing |=
            line.rfind("processFinishPlayingIfAnyAndPlayingNext Finished: nothing, Next: a", 0) == 0;
    EXPECT_TRUE(sawNothing);
}

TEST_F(PlayerPlayback, TwoQueuedWavsPlayBackToBackWithoutSilenceBetween) {
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(30000), audio::kFileTypeWAVE);
    auto b = std::make_shared<ScriptedDataSource>(testing::makeWav(25000, 5000), audio::kFileTypeWAVE);
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("start a"));
    player->queueDataSource(b, "b");
    ASSERT_TRUE(delegate.waitFor("buffered a"));
    ASSERT_TRUE(delegate.waitFor("buffered b"));
    // The end of b's data is recorded just after its event was handled; until then b, shorter
    // than the start threshold, would wait for more data when it starts.
    ASSERT_TRUE(testing::eventually([&] { return !RPLAudioPlayerTestAccess::isReading(*player); }));
    const auto finished = [&] { return delegate.has("finish b 1"); };
    const auto left = renderUntil(finished, 1000);
    ASSERT_TRUE(testing::eventually(finished));
    size_t first = 0;
    while (first < left.size() && left[first] == 0)
        ++first;
    ASSERT_GE(left.size(), first + 55000);
    for (uint32_t i = 0; i < 30000; ++i)
        ASSERT_EQ(left[first + i], patternAt(i)) << i;
    for (uint32_t i = 0; i < 25000; ++i)
        ASSERT_EQ(left[first + 30000 + i], patternAt(i, 5000)) << i;
    const auto events = delegate.itemEvents();
    const auto pos = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(pos("start a"), pos("buffered a"));
    EXPECT_LT(pos("buffered a"), pos("buffered b"));
    EXPECT_LT(pos("start b"), static_cast<long>(events.size()));
    EXPECT_EQ(events.back(), "finish b 1");
    // a ended with b to follow: not stopped.
    EXPECT_EQ(std::count(events.begin(), events.end(), "finish a 0"), 1);
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("finish a", 0) == 0; }), 1);
}

TEST_F(PlayerPlayback, PlayWhilePlayingEndsTheOldItemFirst) {
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(100000), audio::kFileTypeWAVE);
    a->holdEnd = true;
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("start a"));
    renderUntil([&] { return player->state() == RPLAudioPlayerState::Playing; }, 1024, 90000);
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Playing; }));
    auto b = std::make_shared<ScriptedDataSource>(testing::makeWav(1000), audio::kFileTypeWAVE);
    player->playDataSource(b, "b");
    ASSERT_TRUE(delegate.waitFor("start b"));
    auto events = delegate.itemEvents();
    events.resize(3); // "buffered b" may follow at any time
    EXPECT_EQ(events, (std::vector<std::string>{"start a", "finish a 0", "start b"}));
    EXPECT_TRUE(a->closed.load());
}

TEST_F(PlayerPlayback, PauseResumeAndStopFollowTheStateRules) {
    player->pause(); // Ready: nothing happens
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Ready);
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(1000), audio::kFileTypeWAVE);
    a->holdEnd = true;
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("start a"));
    ASSERT_TRUE(testing::eventually(
        [&] { return player->internalState() == RPLAudioPlayerInternalState::WaitingForData; }));
    player->pause();
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Paused);
    player->pause();
    EXPECT_EQ(player->stateBeforePaused(), RPLAudioPlayerInternalState::WaitingForData);
    // Paused renders silence and consumes nothing.
    const auto silent = output->render(512);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](int16_t v) { return v == 0; }));
    player->resume();
    EXPECT_EQ(player->internalState(), RPLAudioPlayerInternalState::WaitingForData);
    player->resume(); // not paused: nothing
    EXPECT_EQ(player->internalState(), RPLAudioPlayerInternalState::WaitingForData);
    player->stop();
    ASSERT_TRUE(delegate.waitFor("finish a 2"));
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Stopped);
    EXPECT_EQ(player->stopReason(), RPLAudioPlayerStopReason::StopRequested);
    EXPECT_EQ(player->pendingQueueCount(), 0u);
    const size_t before = delegate.events().size();
    player->stop();
    player->pause();
    main.loop().sync([] {});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delegate.events().size(), before);
}

TEST_F(PlayerPlayback, DisposeFromInsideADelegateEventReturns) {
    std::atomic<bool> disposed{false};
    delegate.onEvent = [&](const std::string& event) {
        if (event == "start a") {
            player->dispose();
            disposed = true;
        }
    };
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(1000), audio::kFileTypeWAVE);
    player->playDataSource(a, "a");
    ASSERT_TRUE(testing::eventually([&] { return disposed.load(); }));
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Stopped);
    EXPECT_EQ(player->stopReason(), RPLAudioPlayerStopReason::ResourcesReleased);
    EXPECT_FALSE(RPLAudioPlayerTestAccess::onPlaybackThread(*player, [] {}));
    EXPECT_EQ(player->outputDevice(), nullptr);
    main.loop().sync([] {});
    // The stop (from Buffering), the thread's end (Disposed), the release of the resources
    // (Stopped again): each event with the state it set and the one before.
    std::vector<std::string> states;
    for (const auto& e : delegate.events())
        if (e.rfind("state ", 0) == 0)
            states.push_back(e);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
              (std::vector<std::string>{"state 16 5", "state 64 16", "state 16 64"}));
    delegate.onEvent = nullptr;
}

TEST_F(PlayerPlayback, DataSourceErrorOnTheReadingItemRaisesDataSourceError) {
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(100000), audio::kFileTypeWAVE);
    a->failAfterReads = 2;
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("error 5"));
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Error);
    EXPECT_EQ(player->stopReason(), RPLAudioPlayerStopReason::Error);
}

TEST_F(PlayerPlayback, CorruptPlayingItemFailsAndCorruptReadAheadItemDoesNot) {
    // A WAV whose format code no parser knows.
    std::vector<uint8_t> garbage = testing::makeWav(4000);
    garbage[20] = 0x34;
    garbage[21] = 0x12;
    // A read-ahead item of garbage: nothing is raised.
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(30000), audio::kFileTypeWAVE);
    a->holdEnd = false;
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("start a"));
    auto bad = std::make_shared<ScriptedDataSource>(garbage, audio::kFileTypeWAVE);
    player->queueDataSource(bad, "bad");
    ASSERT_TRUE(delegate.waitFor("buffered a"));
    ASSERT_TRUE(testing::eventually([&] { return bad->reads > 0; }));
    std::this_thread::sleep_for(50ms);
    main.loop().sync([] {});
    EXPECT_FALSE(delegate.has("error 2"));
    // The same bytes as the playing item: StreamParseFailed.
    auto bad2 = std::make_shared<ScriptedDataSource>(garbage, audio::kFileTypeWAVE);
    player->playDataSource(bad2, "bad2");
    ASSERT_TRUE(delegate.waitFor("error 2"));
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Error);
}

TEST_F(PlayerPlayback, NegativeReadRepositionsWithoutAnError) {
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(2000), audio::kFileTypeWAVE);
    a->negativeReadOnce = true;
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("buffered a"));
    EXPECT_GE(a->seeks.load(), 2); // opened at 0, then reopened where it stood
    EXPECT_FALSE(delegate.has("error 5"));
    EXPECT_FALSE(delegate.has("error 2"));
}

TEST_F(PlayerPlayback, QueuedBeforeTheFirstPassAreCancelled) {
    // Hold the playback thread in a task so that a, b and c are queued before it runs a pass.
    std::promise<void> release;
    auto released = release.get_future().share();
    RPLAudioPlayerTestAccess::onPlaybackThread(*player, [released] { released.wait(); });
    auto make = [] {
        auto s = std::make_shared<ScriptedDataSource>(testing::makeWav(1000), audio::kFileTypeWAVE);
        s->holdEnd = true;
        return s;
    };
    player->queueDataSource(make(), "a");
    player->queueDataSource(make(), "b");
    player->queueDataSource(make(), "c");
    EXPECT_EQ(player->pendingQueue(), (std::vector<RPLQueueItemId>{"c", "b", "a"}));
    EXPECT_EQ(player->mostRecentlyQueuedStillPendingItem(), RPLQueueItemId("c"));
    release.set_value();
    ASSERT_TRUE(delegate.waitFor("start a"));
    ASSERT_TRUE(delegate.waitFor("cancel c,b"));
    EXPECT_EQ(player->pendingQueueCount(), 0u);
}

// The reading source is given a probe of the player's buffer: the decoded audio not yet played,
// in seconds, against the rebuffer threshold; once the player is gone it answers nothing.
TEST_F(PlayerPlayback, TheReadingSourceCanAskHowMuchAudioIsBuffered) {
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(88200), audio::kFileTypeWAVE);
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("buffered a"));
    auto level = a->askProbe();
    ASSERT_TRUE(level.has_value());
    EXPECT_DOUBLE_EQ(level->bufferedSeconds, 2.0) << "the whole file is decoded, nothing played";
    EXPECT_DOUBLE_EQ(level->lowWaterSeconds,
                     player->options().secondsRequiredToStartPlayingAfterBufferUnderun);
    renderUntil([] { return false; }, 512, 22016);
    level = a->askProbe();
    ASSERT_TRUE(level.has_value());
    EXPECT_DOUBLE_EQ(level->bufferedSeconds, (88200 - 22016) / 44100.0);
    start({}); // the player is disposed and released
    main.loop().sync([] {});
    EXPECT_FALSE(a->askProbe().has_value());
}

TEST_F(PlayerPlayback, SeekToTheMiddleOfAWavLandsSampleExactly) {
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(220500), audio::kFileTypeWAVE, 65536);
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("buffered a"));
    renderUntil([&] { return player->state() == RPLAudioPlayerState::Playing; });
    player->seekToTime(2.5);
    EXPECT_DOUBLE_EQ(player->progress(), 2.5);
    ASSERT_TRUE(testing::eventually(
        [&] { return player->internalState() == RPLAudioPlayerInternalState::WaitingForDataAfterSeek; }));
    ASSERT_TRUE(testing::eventually([&] { return !RPLAudioPlayerTestAccess::seekIsPending(*player); }));
    // Wait until data from the new position is buffered, then render.
    ASSERT_TRUE(
        testing::eventually([&] { return RPLAudioPlayerTestAccess::bufferedFrames(*player) >= 4096; }));
    const auto left = withoutSilence(renderUntil([] { return false; }, 512, 4096));
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left[0], patternAt(110250));
    EXPECT_NEAR(player->progress(), 2.5 + left.size() / 44100.0, 1.0 / 44100);
    EXPECT_NEAR(player->duration(), 5.0, 1e-9);
}

TEST_F(PlayerPlayback, StopBeforeTheThreadTookTheItemEndsItAndStopsAtTheEndOfTheQueue) {
    std::promise<void> release;
    auto released = release.get_future().share();
    RPLAudioPlayerTestAccess::onPlaybackThread(*player, [released] { released.wait(); });
    auto a = std::make_shared<ScriptedDataSource>(testing::makeWav(1000), audio::kFileTypeWAVE);
    a->holdEnd = true;
    player->playDataSource(a, "a");
    player->stop(); // the graph exists but does not run: no Stopped yet
    EXPECT_EQ(player->internalState(), RPLAudioPlayerInternalState::PendingNext);
    release.set_value();
    ASSERT_TRUE(delegate.waitFor("start a"));
    // The stop came before the item was taken and stopped nothing; the item then ends when the
    // stop's task ends it, and the output stops at the end of the queue.
    ASSERT_TRUE(testing::eventually([&] { return delegate.has("finish a 1"); }));
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; }));
    EXPECT_EQ(player->stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
}

TEST_F(PlayerPlayback, PauseAndResumeDoNothingOutsideTheirStates) {
    using IS = RPLAudioPlayerInternalState;
    // Hold the playback thread so that no scheduling pass changes the states set here.
    std::promise<void> release;
    auto released = release.get_future().share();
    RPLAudioPlayerTestAccess::onPlaybackThread(*player, [released] { released.wait(); });
    for (const IS state : {IS::Initialised, IS::PendingNext, IS::Stopped, IS::Error, IS::Disposed}) {
        RPLAudioPlayerTestAccess::setInternalState(*player, state);
        player->pause();
        EXPECT_EQ(player->internalState(), state) << static_cast<int>(state);
        player->resume();
        EXPECT_EQ(player->internalState(), state) << static_cast<int>(state);
    }
    for (const IS state : {IS::Playing, IS::Rebuffering, IS::WaitingForDataAfterSeek}) {
        RPLAudioPlayerTestAccess::setInternalState(*player, state);
        player->pause();
        EXPECT_EQ(player->internalState(), IS::Paused);
        player->resume();
        EXPECT_EQ(player->internalState(), state) << static_cast<int>(state);
    }
    release.set_value();
}

} // namespace
} // namespace ondabar
