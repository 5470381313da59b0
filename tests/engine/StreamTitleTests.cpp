// Stream titles travel with the audio: from the byte where a source announced them, through the
// decoder, to the frame the render thread plays; and their hand-off to the main thread stays
// small whatever the stream does.

#include "engine/StreamTitles.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDataSource;

// ---- The marks of one item ----

TEST(StreamTitleMarks, KeepTheLatestTitleOfEachMomentAndNoRepeats) {
    StreamTitleMarks marks;
    marks.add(0, "A");
    marks.add(1000, "B");  // within 50 ms of A: takes A's place at frame 0
    marks.add(10000, "B"); // a repeat
    marks.add(20000, "C");
    marks.add(20010, "B"); // within 50 ms of C, and then the same as the one before: gone
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks.nextFrame(), 0);
    marks.add(30000, "D");
    EXPECT_FALSE(marks.takeDue(0)) << "frame 0 has not been played yet";
    const auto first = marks.takeDue(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame, 0);
    EXPECT_EQ(first->title, "B");
    EXPECT_EQ(marks.nextFrame(), 30000);
    // A seek drops what waits; the title taken last is still the one a repeat is compared with.
    marks.clear();
    marks.add(5000, "B");
    EXPECT_EQ(marks.size(), 0u);
    marks.add(5000, "E");
    const auto due = marks.takeDue(1000000);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->title, "E");
    EXPECT_EQ(marks.nextFrame(), -1);
}

TEST(StreamTitleMarks, AFloodStaysWithinTheCapacityAndEndsWithItsLastTitle) {
    StreamTitleMarks marks;
    for (int i = 0; i < 100000; ++i)
        marks.add(int64_t{i} * 3000, "T" + std::to_string(i));
    EXPECT_EQ(marks.size(), StreamTitleMarks::kCapacity);
    std::optional<StreamTitleMark> last;
    while (auto due = marks.takeDue(INT64_MAX))
        last = due;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->title, "T99999");
}

// ---- The hand-off to the main thread ----

TEST(StreamTitleMailbox, HoldsOnlyTheLatestAndSpacesItsDeliveries) {
    StreamTitleMailbox mailbox;
    const auto offer = [&](const std::string& title, uint64_t nowMs) {
        StreamTitleAnnouncement announcement;
        announcement.title.title = title;
        return mailbox.offer(std::move(announcement), nowMs);
    };
    EXPECT_EQ(offer("A", 1000), std::optional<uint64_t>(0)) << "the first goes at once";
    EXPECT_EQ(offer("B", 1010), std::nullopt) << "a delivery is on its way and takes B";
    auto taken = mailbox.take(1020);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->title.title, "B");
    EXPECT_EQ(offer("C", 1100), std::optional<uint64_t>(170)) << "250 ms after the last delivery";
    EXPECT_EQ(offer("D", 1200), std::nullopt);
    taken = mailbox.take(1270);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->title.title, "D");
    EXPECT_EQ(offer("E", 2000), std::optional<uint64_t>(0));
    mailbox.clear();
    EXPECT_FALSE(mailbox.take(2001)) << "a stop drops what waits";
    EXPECT_EQ(offer("F", 2002), std::optional<uint64_t>(0)) << "and the next title is not held back";
}

// ---- Through the player ----

// Records each title with the progress of the player when it was delivered.
class TitleDelegate : public testing::RecordingPlayerDelegate {
public:
    struct Delivered {
        std::string id;
        RPLStreamTitle title;
        double progressSeconds = 0;
    };
    bool respondsToStreamTitleChanged() const override { return true; }
    void streamTitleChanged(RPLAudioPlayer* player, const RPLQueueItemId& id,
                            const RPLStreamTitle& title) override {
        {
            std::lock_guard lock(mutex_);
            delivered_.push_back({id.description(), title, player->progress()});
        }
        add("title " + id.description() + " " + title.title);
    }
    std::vector<Delivered> delivered() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

private:
    mutable std::mutex mutex_; // guards delivered_
    std::vector<Delivered> delivered_;
};

class StreamTitlesInThePlayer : public ::testing::Test {
protected:
    void SetUp() override {
        // A slow decode (a loaded machine, a sanitizer) may let the render run dry; playing on
        // after a moment's refill, not the default 7.5 s, keeps a short item from waiting for
        // audio it will never have.
        RPLAudioPlayerOptions options;
        options.secondsRequiredToStartPlayingAfterBufferUnderun = 0.2f;
        player = RPLAudioPlayer::initWithOptions(options, testing::manualDevice());
        player->setDelegate(&delegate);
        output = testing::manualOutputOf(*player);
        ASSERT_NE(output, nullptr);
    }
    void TearDown() override {
        player->dispose();
        player->setDelegate(nullptr);
        main.loop().sync([] {});
    }
    // A WAV of the counting pattern with a title at each of `frames` (at the byte of that frame).
    static std::shared_ptr<ScriptedDataSource> titledWav(uint32_t frameCount,
                                                         const std::vector<uint32_t>& titleFrames,
                                                         const std::string& prefix = "T") {
        auto source =
            std::make_shared<ScriptedDataSource>(testing::makeWav(frameCount), audio::kFileTypeWAVE);
        for (const uint32_t frame : titleFrames)
            source->titles.emplace_back(44 + int64_t{frame} * 4, prefix + std::to_string(frame));
        return source;
    }
    // Renders blocks of 512 frames until `done` holds. Whenever the audio rendered so far (or,
    // with `itemProgress`, the item's progress in frames) has passed the next of `titleFrames`,
    // the render waits for that title to be announced, so the progress recorded with it tells
    // when it was announced. Answers the audio frames rendered.
    uint32_t renderWaitingForTitles(const std::function<bool()>& done, std::vector<uint32_t> titleFrames,
                                    bool itemProgress = false) {
        uint32_t audioFrames = 0;
        const size_t before = delegate.delivered().size();
        size_t announced = 0;
        // At most a minute of frames: a title that never comes fails the test, not the run.
        for (uint32_t rendered = 0; !done(); rendered += 512) {
            if (rendered > 60 * 44100) {
                ADD_FAILURE() << "not done after a minute of audio: "
                              << ::testing::PrintToString(delegate.events())
                              << ::testing::PrintToString(delegate.logs());
                break;
            }
            const auto samples = output->render(512);
            for (size_t i = 0; i < samples.size(); i += 2)
                audioFrames += samples[i] != 0 ? 1 : 0;
            const double played = itemProgress ? player->progress() * 44100.0 : audioFrames;
            while (announced < titleFrames.size() && played > titleFrames[announced] + 0.5) {
                ++announced;
                EXPECT_TRUE(testing::eventually([&] {
                    return delegate.delivered().size() >= before + announced;
                })) << "the title at frame "
                    << titleFrames[announced - 1] << " was not announced";
            }
            std::this_thread::sleep_for(100us);
        }
        return audioFrames;
    }
    // Each title delivered at its frame, announced within the block that played that frame.
    void expectInStep(const std::vector<TitleDelegate::Delivered>& delivered,
                      const std::vector<uint32_t>& frames, const std::string& id, double offsetSeconds = 0) {
        ASSERT_EQ(delivered.size(), frames.size()) << ::testing::PrintToString(delegate.events());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(delivered[i].title.title);
            EXPECT_EQ(delivered[i].id, id);
            EXPECT_EQ(delivered[i].title.title, "T" + std::to_string(frames[i]));
            EXPECT_NEAR(delivered[i].title.positionSeconds, frames[i] / 44100.0, 1e-9);
            const double playedFrames = (delivered[i].progressSeconds - offsetSeconds) * 44100.0;
            EXPECT_GT(playedFrames, frames[i] - 0.5) << "announced before its first frame was played";
            EXPECT_LE(playedFrames, frames[i] + 512.5) << "announced after the block that played it";
        }
    }

    testing::MainThread main;
    TitleDelegate delegate;
    std::shared_ptr<RPLAudioPlayer> player;
    std::shared_ptr<testing::ManualOutput> output;
};

TEST_F(StreamTitlesInThePlayer, EachTitleIsAnnouncedWhenItsFirstFrameIsPlayed) {
    // Decoding runs far ahead of the render (the whole file is in the buffer before the second
    // title plays), so a title announced when its bytes are read would come seconds early.
    // The third title sits inside frame 70000 (two bytes into it): that frame is the second
    // title's audio, the third begins with frame 70001.
    const std::vector<uint32_t> frames = {0, 20000, 70001, 90000};
    auto source = titledWav(120000, {0, 20000, 90000});
    source->titles.insert(source->titles.begin() + 2, {44 + 70000 * 4 + 2, "T70001"});
    player->playDataSource(source, "a");
    renderWaitingForTitles(
        [&] { return delegate.has("buffered a") && delegate.delivered().size() == frames.size(); }, frames);
    expectInStep(delegate.delivered(), frames, "a");
    for (const auto id : delegate.threads())
        EXPECT_EQ(id, main.id());
}

TEST_F(StreamTitlesInThePlayer, TitlesOfAQueuedItemWaitForItsFrames) {
    const std::vector<uint32_t> frames = {0, 10000};
    player->playDataSource(titledWav(30000, {}), "a");
    // Queued once a plays (queued before, the start of a would cancel it).
    ASSERT_TRUE(delegate.waitFor("start a"));
    player->queueDataSource(titledWav(30000, frames), "b");
    std::vector<uint32_t> framesOfTheRender;
    for (const uint32_t frame : frames)
        framesOfTheRender.push_back(30000 + frame);
    renderWaitingForTitles([&] { return delegate.delivered().size() == frames.size(); }, framesOfTheRender);
    expectInStep(delegate.delivered(), frames, "b");
}

TEST_F(StreamTitlesInThePlayer, ASeekDropsTheWaitingTitlesAndFindsThemAgainAtTheirFrames) {
    player->playDataSource(titledWav(200000, {0, 150000}), "a");
    renderWaitingForTitles([&] { return delegate.delivered().size() == 1; }, {0});
    // The whole file has been decoded, the title at 150000 with it, when the seek comes.
    ASSERT_TRUE(delegate.waitFor("buffered a"));
    player->seekToTime(2.0);
    renderWaitingForTitles([&] { return delegate.delivered().size() == 2; }, {150000}, true);
    const auto delivered = delegate.delivered();
    ASSERT_EQ(delivered.size(), 2u);
    expectInStep({delivered[1]}, {150000}, "a");
    // The seek started the data again at 2 s: the first title is not met again.
    EXPECT_EQ(delivered[0].title.title, "T0");
}

TEST_F(StreamTitlesInThePlayer, NothingIsAnnouncedForAnItemThatStopped) {
    player->playDataSource(titledWav(100000, {0, 4000, 60000}), "a");
    renderWaitingForTitles([&] { return delegate.delivered().size() == 1; }, {0});
    // T4000 is played at once after T0, so it waits in the mailbox while the stop comes; T60000
    // is decoded but not played.
    output->render(8192);
    player->stop();
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; }));
    player->playDataSource(titledWav(20000, {}), "b");
    // b is the last item: its finish ends the queue.
    const auto finished = [&] { return delegate.has("finish b 1"); };
    renderWaitingForTitles(finished, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(StreamTitleMailbox::kMinimumIntervalMs + 100));
    main.loop().sync([] {});
    const auto delivered = delegate.delivered();
    ASSERT_EQ(delivered.size(), 1u) << ::testing::PrintToString(delegate.events());
    EXPECT_EQ(delivered[0].title.title, "T0");
}

TEST_F(StreamTitlesInThePlayer, ATitleForEveryFewBytesMakesAFewAnnouncementsAndEndsWithTheLast) {
    // A new title every frame for 80,000 frames, then a second of audio under the last one.
    std::vector<uint32_t> frames;
    for (uint32_t frame = 0; frame < 80000; frame += 4)
        frames.push_back(frame);
    auto source = titledWav(124100, frames);
    source->holdEnd = true; // a live stream: the item goes on playing
    const auto started = std::chrono::steady_clock::now();
    player->playDataSource(source, "a");
    const std::string last = "title a T" + std::to_string(frames.back());
    // Rendered until the last title is announced (a minute at most, however slowly a loaded
    // machine decodes).
    while (!delegate.has(last) && std::chrono::steady_clock::now() < started + 60s) {
        output->render(512);
        std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(delegate.has(last)) << "the last title is the one that stays";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto delivered = delegate.delivered();
    EXPECT_LE(delivered.size(),
              static_cast<size_t>(seconds * 1000 / StreamTitleMailbox::kMinimumIntervalMs) + 1);
    // Each announced title had begun when it was announced, and they came in the stream's order.
    for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_LE(delivered[i].title.positionSeconds, delivered[i].progressSeconds + 1e-9);
        if (i > 0) {
            EXPECT_GT(delivered[i].title.positionSeconds, delivered[i - 1].title.positionSeconds);
        }
    }
}

} // namespace
} // namespace ondabar
