// What the player tells about an item beyond playing it: why it failed (before the error event
// of the same failure), and how its source's connection stands, coalesced while the main thread
// is busy.

#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDataSource;

class ItemReports : public ::testing::Test {
protected:
    void SetUp() override {
        player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
        player->setDelegate(&delegate);
    }
    void TearDown() override {
        player->dispose();
        player->setDelegate(nullptr);
        main.loop().sync([] {});
    }

    testing::MainThread main;
    testing::RecordingPlayerDelegate delegate;
    std::shared_ptr<RPLAudioPlayer> player;
};

TEST_F(ItemReports, AFailedItemIsToldWithTheItemAndTheReasonBeforeTheError) {
    auto source = std::make_shared<ScriptedDataSource>(testing::makeWav(44100));
    source->failAfterReads = 0;
    source->failWith = RPLDataSourceError{RPLDataSourceErrorKind::Final, "HTTP 404 Not Found"};
    player->playDataSource(source, "a");
    ASSERT_TRUE(delegate.waitFor("error 5"));
    const auto events = delegate.itemEvents();
    const auto failed =
        std::find(events.begin(), events.end(), "failed a scripted 5 final HTTP 404 Not Found");
    ASSERT_NE(failed, events.end()) << ::testing::PrintToString(events);
    EXPECT_EQ(*(failed + 1), "error 5") << "the error of the same failure follows it";

    // An item no source reads: the URL as given, and the scheme no source reads.
    player->play("htp://127.0.0.1/song.mp3", "b");
    ASSERT_TRUE(delegate.waitFor("failed b htp://127.0.0.1/song.mp3 5 final unsupported URL scheme \"htp\""))
        << ::testing::PrintToString(delegate.itemEvents());
}

// While the main thread is busy, a source that changes its connection a hundred times leaves one
// event, with the latest status: nothing queues up.
TEST_F(ItemReports, OnlyTheLatestConnectionStatusWaitsForABusyMainThread) {
    auto source = std::make_shared<ScriptedDataSource>(testing::makeWav(44100));
    source->holdEnd = true;
    source->zeroReads = true;
    player->playDataSource(source, "a");
    ASSERT_TRUE(delegate.waitFor("start a")); // its source is registered by then
    ASSERT_TRUE(source->isRegistered());

    std::promise<void> release;
    main.loop().loop()->perform([done = release.get_future().share()] { done.wait(); });
    std::vector<RPLConnectionStatus> statuses;
    for (int32_t attempt = 1; attempt <= 100; ++attempt)
        statuses.push_back({RPLConnectionState::Retrying, "connection refused", attempt, 1000});
    source->raiseStatuses(statuses);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (source->statusesRaised.load() < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(source->statusesRaised.load(), 100);
    release.set_value();
    main.loop().sync([] {});

    std::vector<std::string> connection;
    for (const auto& e : delegate.itemEvents())
        if (e.starts_with("connection "))
            connection.push_back(e);
    EXPECT_EQ(connection, std::vector<std::string>{"connection a 1 100 connection refused"});
}

} // namespace
} // namespace ondabar
