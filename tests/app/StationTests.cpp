// The controller against the real radio service: a station over a small generated library.

#include "station/DemoLibrary.h"
#include "station/Station.h"
#include "tests/app/AppFixture.h"

namespace ondabar::test {
namespace {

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
    void TearDown() override {
        delegate.reset();
        if (service) {
            service->stop();
        }
    }

    void launchAgainstStation() {
        AppDelegateOptions options;
        options.serviceBaseURL = QString::fromStdString(service->baseUrl());
        options.makePlayer = [this] { return player; };
        options.showStatusItem = false;
        options.bus = QDBusConnection(QStringLiteral("none"));
        delegate = AppDelegate::create(options);
        delegate->applicationDidFinishLaunching();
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
    delegate->hzMenu->actions().at(1)->trigger();
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(config.getHz(), QString::fromStdString(service->library().channels().at(1).id));
    EXPECT_EQ(QString::fromStdString(player->played.back()), *config.getUrl());
    EXPECT_EQ(delegate->infoMenuItem->text(),
              QStringLiteral("%1 - [%2]").arg(*config.getArtist(), *config.getTitle()));
}

} // namespace
} // namespace ondabar::test
