// The tray client with the user's own station on a real Icecast 2: started in its terminal menu
// with a stations file that holds the mount, the station chosen in "Hz" plays, and the song line
// and the desktop's media widgets (MPRIS, read with playerctl on the client's own session bus)
// follow the titles set through Icecast's admin interface, and those of an Ogg mount's chains.

#include "tests/common/IcecastServer.h"
#include "tests/integration/StreamTestSupport.h"
#include "tests/integration/TrayClientProcess.h"

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;
using testing::IcecastServer;

TEST(TrayClientLive, SongLineAndMprisFollowIcecastTitles) {
    if (!IcecastServer::available())
        GTEST_SKIP() << "icecast2 (or ffmpeg) is not installed: install Debian's icecast2 package";
    if (testing::runProcess({"playerctl", "--version"}).exitStatus != 0)
        GTEST_SKIP() << "playerctl is not installed";
    if (!TrayClient::canRun(true))
        GTEST_SKIP() << "dbus-run-session is not installed (Debian's dbus package)";
    TempFolder home;
    const std::string source = home.path("chirp.mp3");
    ASSERT_TRUE(testing::makeChirp(source, "-c:a libmp3lame -b:a 128k"));
    IcecastServer icecast;
    ASSERT_TRUE(icecast.start({{"/mp3", 8192}})) << icecast.errorLog();
    ASSERT_TRUE(icecast.startSource("/mp3", source, "audio/mpeg", "mp3")) << icecast.errorLog();
    const std::string stations =
        home.file("stations.m3u", "#EXTM3U\n#EXTINF:-1,Test FM\n" + icecast.url("/mp3") + "\n");

    TrayClient client(home, {"--demo", "--stations", stations}, true);
    ASSERT_TRUE(client.waitForScreen("Press a key", 60s)) << client.log();
    const std::string bus = client.busAddress();
    ASSERT_FALSE(bus.empty());
    const auto mpris = [&] { return playerctl(bus, {"metadata", "--format", "{{artist}}|{{title}}"}); };
    ASSERT_TRUE(client.chooseChannel(4, "Test FM")) << client.screen(); // after the demo's three
    ASSERT_TRUE(client.waitForScreen("Test FM - [Live]")) << client.screen();
    ASSERT_TRUE(client.waitForPlaying(1)) << client.log();
    const size_t playingFrom = client.wavFrames();
    EXPECT_EQ(playerctl(bus, {"status"}), "Playing\n") << client.log();
    EXPECT_EQ(mpris(), "Test FM|Live\n");

    struct Title {
        const char* sent;
        const char* songLine;
        const char* shown; // what playerctl shows: artist|title
    };
    const Title titles[] = {
        {"Nova Brass - Morning Tide", "Nova Brass - [Morning Tide]", "Nova Brass|Morning Tide\n"},
        {"Live from the Caf\xC3\xA9", "Live from the Caf\xC3\xA9", "Test FM|Live from the Caf\xC3\xA9\n"},
    };
    for (const auto& title : titles) {
        SCOPED_TRACE(title.sent);
        ASSERT_TRUE(icecast.updateTitle("/mp3", title.sent)) << icecast.errorLog();
        EXPECT_TRUE(client.waitForScreen(title.songLine)) << client.screen();
        std::string shown;
        const auto shownBy = std::chrono::steady_clock::now() + 30s;
        while ((shown = mpris()) != title.shown && std::chrono::steady_clock::now() < shownBy)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(shown, title.shown);
    }
    // A few seconds of it in all, then Quit.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client.wavFrames() < playingFrom + 3 * 44100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.log().find("unexpectedError"), std::string::npos) << client.log();
    EXPECT_EQ(client.quit(), 0) << client.log();

    // What it played is the mount's audio.
    // ffmpeg's decode of the file the source loops: the same frames, decoded alike within rounding.
    const auto played = testing::compareAcrossSplices(testing::readWavSamples(client.wavPath()),
                                                      testing::ffmpegDecode(source), testing::sameSample);
    EXPECT_GT(played.matchedFrames, 44100u * 2);
    EXPECT_LE(played.unmatchedStretches, 1u) << played.matchedFrames << " frames matched";
    EXPECT_LE(played.longestUnmatchedFrames, 4u * 1152);
}

// An Ogg Vorbis mount fed by ices2 with two tagged tracks: no metadata blocks, the titles come from
// each chain's comment header, and the song line and MPRIS follow them all the same.
TEST(TrayClientLive, SongLineAndMprisFollowTheChainsOfAnOggMount) {
    if (!IcecastServer::available() || access("/usr/bin/ices2", X_OK) != 0)
        GTEST_SKIP() << "icecast2, ffmpeg or ices2 is not installed";
    if (testing::runProcess({"playerctl", "--version"}).exitStatus != 0)
        GTEST_SKIP() << "playerctl is not installed";
    if (!TrayClient::canRun(true))
        GTEST_SKIP() << "dbus-run-session is not installed (Debian's dbus package)";
    TempFolder home;
    ASSERT_TRUE(testing::makeToneTrack(home.path("a.ogg"), 440, 4, "Nova Brass", "Morning Tide"));
    ASSERT_TRUE(testing::makeToneTrack(home.path("b.ogg"), 660, 4, "Quiet Hours", "Evening"));
    const std::string tracks = home.file("tracks.txt", home.path("a.ogg") + "\n" + home.path("b.ogg") + "\n");
    IcecastServer icecast;
    ASSERT_TRUE(icecast.start({{"/ogg", 0}})) << icecast.errorLog();
    ASSERT_TRUE(icecast.startIces2("/ogg", tracks)) << icecast.errorLog();
    const std::string stations =
        home.file("stations.m3u", "#EXTM3U\n#EXTINF:-1,Ogg FM\n" + icecast.url("/ogg") + "\n");

    TrayClient client(home, {"--demo", "--stations", stations}, true);
    ASSERT_TRUE(client.waitForScreen("Press a key", 60s)) << client.log();
    const std::string bus = client.busAddress();
    ASSERT_FALSE(bus.empty());
    ASSERT_TRUE(client.chooseChannel(4, "Ogg FM")) << client.screen();
    ASSERT_TRUE(client.waitForPlaying(1)) << client.log();
    const auto mpris = [&] { return playerctl(bus, {"metadata", "--format", "{{artist}}|{{title}}"}); };
    // Both tracks in turn, whichever plays first.
    for (const auto& [songLine, shown] :
         {std::pair{"Nova Brass - [Morning Tide]", "Nova Brass|Morning Tide\n"},
          std::pair{"Quiet Hours - [Evening]", "Quiet Hours|Evening\n"}}) {
        SCOPED_TRACE(songLine);
        EXPECT_TRUE(client.waitForScreen(songLine, 20s)) << client.screen() << client.log();
        std::string now;
        for (int i = 0; i < 100 && now != shown; ++i) {
            now = mpris();
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(now, shown);
    }
    EXPECT_EQ(client.log().find("unexpectedError"), std::string::npos) << client.log();
    EXPECT_EQ(client.quit(), 0) << client.log();
}

} // namespace
} // namespace ondabar::integration
