// The user's own stations in the tray client: the stations file of the configuration folder (or
// one given with --stations) puts the stations in the "Hz" menu through the built-in service;
// choosing one plays its stream.
#include "app/EmbeddedStation.h"
#include "station/DemoLibrary.h"
#include "tests/app/AppFixture.h"
#include "tests/common/Process.h"
#include "tests/support/HttpFaultServer.h"

#include <fstream>
#include <thread>

namespace ondabar::test {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class OwnStations : public AppFixture {
protected:
    void SetUp() override {
        station::DemoOptions demo;
        demo.channelCount = 2;
        demo.songsPerChannel = 1;
        demo.minSongSeconds = 1;
        demo.maxSongSeconds = 2;
        std::string error;
        ASSERT_TRUE(station::generateDemoLibrary(library.path() / "demo", demo, &error)) << error;
    }
    void TearDown() override {
        delegate.reset();
        fs::remove(EmbeddedStation::standardStationsFile());
    }

    // The built-in service as the app starts it, with the stations of the standard file.
    std::unique_ptr<EmbeddedStation> startService() {
        std::string error;
        auto stations = EmbeddedStation::loadStations({}, &error);
        EXPECT_TRUE(stations) << error;
        auto service = EmbeddedStation::serve(library.path() / "demo",
                                              stations.value_or(std::vector<station::LiveStation>()), &error);
        EXPECT_TRUE(service) << error;
        return service;
    }
    // Launches a controller; its first next-song answer is awaited by `dropDelegate`.
    void launchAgainst(const EmbeddedStation& service) {
        DefConfig::sharedInstance().putUrl(std::nullopt);
        launchWithoutBus(service.baseUrl());
    }
    // Ends the controller once its next-song answer has been saved: an answer still on its way
    // would keep the controller alive and land in a later test's preferences.
    void dropDelegate() {
        EXPECT_TRUE(waitUntil([] { return DefConfig::sharedInstance().getUrl().has_value(); }));
        delegate.reset();
    }
    bool waitForChannels(size_t count) {
        return waitUntil([&] { return delegate->hzMenu->items().size() == count; });
    }

    TemporaryFolder library;
};

TEST_F(OwnStations, TheStationsFileFillsTheHzMenuAndAStationPlaysItsStream) {
    writeText(EmbeddedStation::standardStationsFile(),
              "#EXTM3U\n#EXTINF:-1,Test FM\nhttp://127.0.0.1:9/live\n#EXTINF:-1,Other "
              "Radio\nhttp://127.0.0.1:9/x.pls\n");
    auto service = startService();
    ASSERT_TRUE(service);
    launchAgainst(*service);
    ASSERT_TRUE(waitForChannels(4));
    const QStringList titles = channelTitles();
    EXPECT_EQ(titles.mid(2), (QStringList{"Test FM", "Other Radio"}));
    // The launch's own next-song answer first, then the choice.
    ASSERT_TRUE(waitUntil([] { return DefConfig::sharedInstance().getUrl().has_value(); }));

    channelItem("Test FM")->trigger();
    ASSERT_TRUE(waitUntil([&] { return !player->played.empty(); }));
    EXPECT_EQ(player->played.back(), "http://127.0.0.1:9/live");
    EXPECT_EQ(delegate->songLine(), "Test FM - [Live]");
    EXPECT_EQ(delegate->infoMenuItem->title(), "Connecting to Test FM...");
    EXPECT_EQ(DefConfig::sharedInstance().getHz(), "3");
}

TEST_F(OwnStations, AChangedStationsFileIsSeenAtTheNextStart) {
    {
        auto service = startService();
        ASSERT_TRUE(service);
        launchAgainst(*service);
        ASSERT_TRUE(waitForChannels(2));
        dropDelegate();
    }
    // The saved list of the first run no longer matches: it is fetched anew.
    writeText(EmbeddedStation::standardStationsFile(),
              "[playlist]\nFile1=http://127.0.0.1:9/live\nTitle1=Test FM\n");
    auto service = startService();
    ASSERT_TRUE(service);
    EXPECT_FALSE(DefConfig::sharedInstance().getChannels().has_value());
    launchAgainst(*service);
    ASSERT_TRUE(waitForChannels(3));
    EXPECT_EQ(channelTitles().last(), "Test FM");
    // An unchanged service keeps the saved list.
    dropDelegate();
    service.reset();
    service = startService();
    EXPECT_TRUE(DefConfig::sharedInstance().getChannels().has_value());
}

TEST_F(OwnStations, ABrokenStationsFileIsLeftOutButAGivenOneMustWork) {
    writeText(EmbeddedStation::standardStationsFile(), "not a playlist at all, just words\n");
    std::string error;
    EXPECT_FALSE(EmbeddedStation::loadStations({}, &error));
    EXPECT_NE(error.find("names no http or https station"), std::string::npos) << error;
    // With --stations, a file that cannot be used stops the start with a clear line.
    EXPECT_EQ(
        EmbeddedStation::start(EmbeddedStation::Library::Demo, (library.path() / "missing.m3u").string()),
        nullptr);
    EXPECT_TRUE(log.containsPrefix("Radio service: cannot read the stations file")) << log.lines().size();
    fs::remove(EmbeddedStation::standardStationsFile());
    const auto none = EmbeddedStation::loadStations({}, &error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// `ondabar --tui --stations FILE` as a person uses it in a terminal: the station is in "Hz", and
// choosing it plays its playlist link (whose first entry is dead) and shows it in the song line.
TEST_F(OwnStations, OndabarWithStationsPlaysAStationFromTheTerminalMenu) {
    if (testing::runProcess({"tmux", "-V"}).exitStatus != 0) {
        GTEST_SKIP() << "tmux is not installed";
    }
    std::ifstream mp3(std::string(ONDABAR_SOURCE_DIR) + "/tests/fixtures/mp3-cbr-id3.mp3", std::ios::binary);
    const std::string song((std::istreambuf_iterator<char>(mp3)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(song.empty());
    HttpFaultServer streams;
    ASSERT_TRUE(streams.start());
    auto live = Resource::file(song, "audio/mpeg");
    live.source = BodySource::kLoopForever;
    live.framing = BodyFraming::kCloseDelimited;
    live.pacing = Pacing{16384, 16000};
    streams.add("/live.mp3", live);
    streams.add("/listen.pls", Resource::file("[playlist]\nFile1=" + streams.url("/gone.mp3") + "\nFile2=" +
                                                  streams.url("/live.mp3") + "\nNumberOfEntries=2\n",
                                              "audio/x-scpls"));
    const fs::path home = library.path() / "home";
    writeText(home / "my.m3u", "#EXTM3U\n#EXTINF:-1,Test FM\n" + streams.url("/listen.pls") + "\n");

    const std::string socket = "ondabar-stations-test-" + std::to_string(::getpid());
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM "
        "ONDABAR_AUDIO_OUTPUT=null XDG_CONFIG_HOME=" +
        (home / "config").string() + " XDG_CACHE_HOME=" + (home / "cache").string() + " " +
        ONDABAR_APP_BINARY + " --tui --demo --stations " + (home / "my.m3u").string();
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket});
        return testing::runProcess(args, {}, std::chrono::seconds(10));
    };
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "100", "-y", "30", command}).exitStatus, 0);
    auto screen = [&] { return tmux({"capture-pane", "-p"}).out; };
    auto waitForScreen = [&](const std::string& text) {
        for (int i = 0; i < 1200; ++i) {
            if (screen().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(waitForScreen("Press a key")) << screen();
    tmux({"send-keys", "h"});
    EXPECT_TRUE(waitForScreen("4   Test FM")) << screen(); // after the demo's three channels
    tmux({"send-keys", "4"});
    EXPECT_TRUE(waitForScreen("Test FM - [Live]")) << screen();
    EXPECT_TRUE(streams.waitUntil(
        [](const std::vector<RecordedRequest>& requests) {
            return std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& r) {
                return r.target == "/live.mp3" && r.bodyBytesSent > 0;
            });
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(streams.requestsFor("/gone.mp3").size(), 1u);
    tmux({"send-keys", "q"});
    for (int i = 0; i < 300 && tmux({"has-session"}).exitStatus == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(tmux({"has-session"}).exitStatus, 0) << "q ends the client";
    tmux({"kill-server"});
}

} // namespace
} // namespace ondabar::test
