// The controller against the real radio service: a station over a small generated library.

#include "station/DemoLibrary.h"
#include "station/Station.h"
#include "tests/app/AppFixture.h"
#include "tests/app/RecordingPlayer.h"

#include <algorithm>
#include <cstdlib>

namespace ondabar::test {
namespace {

// Runs a station over two channels of two songs each and points the controller at its base URL.
// Expected values are read from the station's own library and not written down here.
class WithStation : public AppFixture {
protected:
    void SetUp() override {
        station::DemoOptions demo;
        demo.channelCount = 2;
        demo.songsPerChannel = 2;
        demo.minSongSeconds = 2;
        demo.maxSongSeconds = 3;
        std::string error;
        ASSERT_TRUE(station::generateDemoLibrary(library.path() / "demo", demo, &error)) << error;
        service = station::Station::start(library.path() / "demo", station::StationOptions{}, &error);
        ASSERT_TRUE(service) << error;
    }
    // The controller goes first, so it is not left asking a service that has stopped. GoogleTest
    // calls TearDown even after a fatal failure in SetUp, when service may still be null.
    void TearDown() override {
        delegate.reset();
        if (service) {
            service->stop();
        }
    }

    // Without an argument the test uses the fixture's scripted player; passing one puts a real
    // engine behind the controller.
    void launchAgainstStation(std::shared_ptr<AudioPlayerPort> audio = nullptr) {
        launchWithoutBus(QString::fromStdString(service->baseUrl()), std::move(audio));
    }

    TemporaryFolder library;
    std::unique_ptr<station::Station> service;
};

TEST_F(WithStation, FirstLaunchThenALaterOneAndAChannelChoice) {
    launchAgainstStation();
    ASSERT_TRUE(waitUntil([] { return DefConfig::sharedInstance().getUrl().has_value(); }));
    auto& config = DefConfig::sharedInstance();
    EXPECT_EQ(config.getHz(), "1");
    QStringList expected;
    for (const auto& channel : service->library().channels()) {
        expected << QString::fromStdString(channel.name);
    }
    EXPECT_EQ(channelTitles(), expected);
    ASSERT_EQ(checkedTitles().size(), 1);
    EXPECT_EQ(checkedTitles().first(), expected.first());
    const QString base = QString::fromStdString(service->baseUrl());
    EXPECT_TRUE(config.getUrl()->startsWith(base + "/")) << config.getUrl()->toStdString();
    EXPECT_FALSE(config.getArtist().value_or("").isEmpty());
    EXPECT_FALSE(config.getTitle().value_or("").isEmpty());
    EXPECT_TRUE(config.getPicture().has_value());

    // A later launch uses the saved list; choosing the second channel starts its song.
    delegate.reset();
    config.putUrl(std::nullopt);
    launchAgainstStation();
    EXPECT_EQ(channelTitles(), expected);
    ASSERT_TRUE(waitUntil([] { return DefConfig::sharedInstance().getUrl().has_value(); }));
    delegate->hzMenu->items().at(1)->trigger();
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(config.getHz(), QString::fromStdString(service->library().channels().at(1).id));
    EXPECT_EQ(QString::fromStdString(player->played.back()), *config.getUrl());
    EXPECT_EQ(delegate->songLine(), QStringLiteral("%1 - [%2]").arg(*config.getArtist(), *config.getTitle()));
    // Until the scripted player reports audio, the line says where it connects.
    EXPECT_EQ(delegate->infoMenuItem->title(), "Connecting to " + expected.at(1) + "...");
}

TEST_F(WithStation, SongsFollowOneAnotherOverHttpThroughTheEngine) {
    ::setenv("ONDABAR_AUDIO_OUTPUT", "null", 1);
    auto recording = std::make_shared<RecordingPlayer>();
    launchAgainstStation(recording);
    ASSERT_TRUE(waitUntil([] { return DefConfig::sharedInstance().getUrl().has_value(); }));
    delegate->play();
    // Each start saves the following song (the station picks them at random, repeats allowed);
    // each end plays the saved one. Three songs have played out once a fourth is handed over.
    std::vector<std::string> saved{DefConfig::sharedInstance().getUrl()->toStdString()};
    // The result is kept in a variable and asserted only after the environment has been restored,
    // because a failing ASSERT here would leave the test with the variable still set.
    const bool fourHandedOver = waitUntil(
        [&] {
            const auto url = DefConfig::sharedInstance().getUrl()->toStdString();
            // The polling notes the saved URL whenever it changes. When the station picks the same
            // song twice running, the URL does not change and one entry stands for both.
            if (saved.back() != url) {
                saved.push_back(url);
            }
            return log.countEqual("didStartPlayingQueueItemId") >= 4u;
        },
        90000);
    ::unsetenv("ONDABAR_AUDIO_OUTPUT");
    ASSERT_TRUE(fourHandedOver) << recording->played.size() << " hand-overs";
    EXPECT_EQ(log.countEqual("unexpectedError:5"), 0u);
    // What played is what was saved before, in order.
    const auto played = recording->played;
    // Checked before front() is used, which is not allowed on an empty vector.
    ASSERT_GE(played.size(), 4u);
    EXPECT_EQ(played.front(), saved.front());
    // A song handed over several times in a row is looked up once. Each must come from this
    // station and must have been seen as the saved song during the polling.
    for (const auto& url : distinctInOrder(played)) {
        EXPECT_EQ(url.rfind(service->baseUrl() + "/", 0), 0u) << url;
        EXPECT_NE(std::find(saved.begin(), saved.end(), url), saved.end())
            << url << " was never the saved song";
    }
}

} // namespace
} // namespace ondabar::test
