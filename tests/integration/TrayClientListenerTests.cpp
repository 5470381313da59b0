// What listeners reach for in the tray client, as a person uses it in its terminal menu: the
// volume (through playerctl on the client's own session bus, the menu's steps and + and -, kept
// across a restart, measured in the WAV it plays), the user's own stations (added at the prompt,
// removed, edited by hand), a station directory answered by a local server in the directory's
// shape, recording what plays and the sleep timer's entry. The station is a steady tone served as
// a live ICY stream, so a level can be measured anywhere in it.

#include "tests/integration/StreamTestSupport.h"
#include "tests/integration/TrayClientProcess.h"
#include "tests/support/HttpFaultServer.h"

#include <cmath>
#include <fstream>

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;

class TrayClientListening : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tone = home.path("tone.mp3");
        ASSERT_EQ(testing::runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                       "lavfi", "-i", "sine=f=440:d=30", "-ac", "2", "-ar", "44100", "-c:a",
                                       "libmp3lame", "-b:a", "128k", tone})
                      .exitStatus,
                  0);
        auto live =
            test::Resource::icy(test::StatusLineKind::kIcyCrlf, "Tone FM", "audio/mpeg", readFile(tone));
        live.source = test::BodySource::kLoopForever;
        live.pacing = test::Pacing{64 * 1024, 16000};
        ASSERT_TRUE(server.start());
        server.add("/tone", live);
    }

    // The RMS of the left channel of frames [from, to) of the WAV the client writes (its header is
    // patched only at the end, so the samples are read from their fixed offset).
    double rms(size_t from, size_t to) const {
        std::ifstream in(home.path("client.wav"), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(44 + from * 4));
        std::vector<int16_t> samples((to - from) * 2);
        in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
        double sum = 0;
        for (size_t i = 0; i < samples.size(); i += 2)
            sum += static_cast<double>(samples[i]) * samples[i];
        return std::sqrt(sum / static_cast<double>(samples.size() / 2));
    }
    bool waitForFrames(const TrayClient& client, size_t frames,
                       std::chrono::milliseconds timeout = 30s) const {
        const auto deadline = Clock::now() + timeout;
        while (client.wavFrames() < frames) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string stationsText() const { return readFile(home.path("stations.m3u")); }
    // Types a line at the prompt.
    static void type(TrayClient& client, const std::string& line) {
        for (const char c : line + "\n")
            client.press(c);
    }
    // Waits until `read` gives `expected`.
    static bool waitForText(const std::function<std::string()>& read, const std::string& expected,
                            std::chrono::milliseconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        while (read() != expected) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "still \"" << read() << "\", not \"" << expected << "\"";
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    TempFolder home;
    test::HttpFaultServer server;
};

TEST_F(TrayClientListening, VolumeFromPlayerctlTheMenuAndTheKeysIsMeasuredAndKept) {
    if (!TrayClient::canRun(true) || testing::runProcess({"playerctl", "--version"}).exitStatus != 0)
        GTEST_SKIP() << "dbus-run-session or playerctl is not installed";
    const std::string stations =
        home.file("stations.m3u", "#EXTM3U\n#EXTINF:-1,Tone FM\n" + server.url("/tone") + "\n");
    {
        TrayClient client(home, {"--demo", "--stations", stations}, true);
        ASSERT_TRUE(client.waitForScreen("Press a key", 60s)) << client.log();
        EXPECT_TRUE(client.waitForScreen("Volume (100 %)")) << client.screen();
        const std::string bus = client.busAddress();
        ASSERT_FALSE(bus.empty());
        ASSERT_TRUE(client.chooseChannel(4, "Tone FM")) << client.screen();
        ASSERT_TRUE(client.waitForPlaying(1)) << client.log();
        const size_t playing = client.wavFrames();
        ASSERT_TRUE(waitForFrames(client, playing + 3 * 44100)) << client.log();
        const size_t before = client.wavFrames();
        const double loud = rms(before - 44100, before);
        ASSERT_GT(loud, 1000.0) << "the tone plays";

        EXPECT_EQ(playerctl(bus, {"volume"}), "1.000000\n");
        playerctl(bus, {"volume", "0.5"});
        ASSERT_TRUE(client.waitForScreen("Volume (50 %)")) << client.screen();
        const size_t changed = client.wavFrames();
        ASSERT_TRUE(waitForFrames(client, changed + 44100 + 44100 / 2)) << client.log();
        const double quiet = rms(changed + 44100 / 4, changed + 44100 + 44100 / 4);
        EXPECT_NEAR(20.0 * std::log10(quiet / loud), -6.02, 0.1);
        EXPECT_EQ(playerctl(bus, {"volume"}), "0.500000\n");

        // The menu marks the step; + and - step from it.
        client.press('v');
        EXPECT_TRUE(client.waitForScreen("\u2713 50 %")) << client.screen();
        client.press(TrayClient::kEscape);
        client.press('+');
        EXPECT_TRUE(client.waitForScreen("Volume (60 %)")) << client.screen();
        client.press('-');
        client.press('-');
        EXPECT_TRUE(client.waitForScreen("Volume (40 %)")) << client.screen();
        client.press('+');
        EXPECT_TRUE(client.waitForScreen("Volume (50 %)")) << client.screen();
        EXPECT_EQ(playerctl(bus, {"volume"}), "0.500000\n");
        EXPECT_EQ(client.quit(), 0) << client.log();
    }
    // The next start plays at the volume left.
    TrayClient again(home, {"--demo", "--stations", stations}, true);
    ASSERT_TRUE(again.waitForScreen("Press a key", 60s)) << again.log();
    EXPECT_TRUE(again.waitForScreen("Volume (50 %)")) << again.screen();
    const std::string bus = again.busAddress();
    std::string shown;
    for (int i = 0; i < 100 && shown != "0.500000\n"; ++i) {
        shown = playerctl(bus, {"volume"});
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(shown, "0.500000\n");
    EXPECT_EQ(again.quit(), 0) << again.log();
}

TEST_F(TrayClientListening, MyStationsAreAddedAtThePromptRemovedAndEditedByHand) {
    const std::string stations =
        home.file("stations.m3u", "#EXTM3U\n# my own note\n#EXTINF:-1,Other FM\nhttp://127.0.0.1:9/other\n");
    TrayClient client(home, {"--demo", "--stations", stations});
    ASSERT_TRUE(client.waitForScreen("Press a key", 60s)) << client.log();

    // A URL that cannot be a station is refused with the reason, and asked for again.
    client.press('m');
    ASSERT_TRUE(client.waitForScreen("Add station...")) << client.screen();
    client.press('1');
    ASSERT_TRUE(client.waitForScreen("URL: _")) << client.screen();
    type(client, "ftp://x");
    type(client, "");
    ASSERT_TRUE(client.waitForScreen("ftp://x cannot be added: only http and https stations can be played"))
        << client.screen();
    client.press(TrayClient::kEscape);
    ASSERT_TRUE(client.waitForScreen("Press a key")) << client.screen();

    // Added: in "Hz" at once, and playing.
    client.press('m');
    client.press('1');
    ASSERT_TRUE(client.waitForScreen("URL: _")) << client.screen();
    type(client, server.url("/tone"));
    ASSERT_TRUE(client.waitForScreen("Name (optional): _")) << client.screen();
    type(client, "Tone FM");
    EXPECT_TRUE(client.waitForScreen("Tone FM - [Live]")) << client.screen();
    EXPECT_TRUE(client.waitForPlaying(1)) << client.log();
    client.press('h');
    EXPECT_TRUE(client.waitForScreen("5 \u2713 Tone FM")) << client.screen();
    client.press(TrayClient::kEscape);
    EXPECT_EQ(stationsText(), "#EXTM3U\n# my own note\n#EXTINF:-1,Other FM\nhttp://127.0.0.1:9/other\n"
                              "#EXTINF:-1,Tone FM\n" +
                                  server.url("/tone") + "\n");

    // Removed: the file rewritten with the rest kept, the channel gone.
    client.press('m');
    ASSERT_TRUE(client.waitForScreen("Remove Tone FM")) << client.screen();
    client.press('2');
    EXPECT_TRUE(waitForText([&] { return stationsText(); },
                            "#EXTM3U\n# my own note\n#EXTINF:-1,Other FM\nhttp://127.0.0.1:9/other\n"));
    client.press('h');
    EXPECT_TRUE(client.waitForScreen("4   Other FM")) << client.screen();
    EXPECT_EQ(client.screen().find("Tone FM \u25B8"), std::string::npos);
    EXPECT_EQ(client.screen().find("5 "), std::string::npos) << client.screen();

    // Edited by hand while it runs: listed without a restart (the open submenu follows).
    std::ofstream(stations, std::ios::app) << "#EXTINF:-1,Hand FM\nhttp://127.0.0.1:9/hand\n";
    EXPECT_TRUE(client.waitForScreen("5   Hand FM")) << client.screen();
    client.press(TrayClient::kEscape);
    EXPECT_EQ(client.quit(), 0) << client.log();
}

TEST_F(TrayClientListening, TheDirectoryFindsAStationThatPlaysIsRecordedAndJoinsMyStations) {
    const auto station = [](const std::string& name, const std::string& url, int checked) {
        return R"({"name":")" + name + R"(","url_resolved":")" + url +
               R"(","codec":"MP3","bitrate":128,"tags":"tone,test","countrycode":"DE","favicon":"","lastcheckok":)" +
               std::to_string(checked) + "}";
    };
    server.add("/json/stations/search",
               test::Resource::file("[" + station("Dead Tone", server.url("/dead"), 0) + "," +
                                        station("Swing Tone", server.url("/tone"), 1) + "]",
                                    "application/json"));
    const std::string stations = home.file("stations.m3u", "#EXTM3U\n# mine\n");
    std::filesystem::create_directories(home.path("config") + "/ondabar");
    std::ofstream(home.path("config") + "/ondabar/preferences.json")
        << R"({"stationDirectoryBaseURL": ")" << server.baseUrl() << R"(", "recordingFolder": ")"
        << home.path("recordings") << R"("})";
    TrayClient client(home, {"--demo", "--stations", stations});
    ASSERT_TRUE(client.waitForScreen("Press a key", 60s)) << client.log();

    client.press('f');
    ASSERT_TRUE(client.waitForScreen("Name (optional): _")) << client.screen();
    type(client, "tone");
    type(client, "");
    type(client, "");
    // The results open as a numbered list; the broken station is not among them.
    ASSERT_TRUE(client.waitForScreen("1   Swing Tone (MP3, 128 kbps, DE; tone, test)")) << client.screen();
    EXPECT_EQ(client.screen().find("Dead Tone"), std::string::npos) << client.screen();
    EXPECT_NE(server.requestsFor("/json/stations/search").front().target.find("name=tone"),
              std::string::npos);
    client.press('1');
    EXPECT_TRUE(client.waitForScreen("Swing Tone - [Live]")) << client.screen();
    ASSERT_TRUE(client.waitForPlaying(1)) << client.log();

    // Recorded for a moment: one file, partial at both ends, named after the station.
    client.press('r');
    ASSERT_TRUE(client.waitForScreen("\u2713 Record")) << client.screen();
    const std::string part = home.path("recordings") + "/Swing Tone.mp3.part";
    EXPECT_TRUE(waitForText(
        [&] { return fs::exists(part) && fs::file_size(part) > 32 * 1024 ? "yes" : "no"; }, "yes"));
    client.press('r');
    EXPECT_TRUE(waitForText(
        [&] { return fs::exists(home.path("recordings") + "/Swing Tone (partial).mp3") ? "yes" : "no"; },
        "yes"));
    EXPECT_FALSE(fs::exists(part));

    // Added to my stations: in the file, and in "Hz" with the check mark.
    client.press('m');
    ASSERT_TRUE(client.waitForScreen("Add Swing Tone to my stations")) << client.screen();
    client.press('2');
    EXPECT_TRUE(waitForText([&] { return stationsText(); },
                            "#EXTM3U\n# mine\n#EXTINF:-1,Swing Tone\n" + server.url("/tone") + "\n"));
    client.press('h');
    EXPECT_TRUE(client.waitForScreen("4 \u2713 Swing Tone")) << client.screen();
    client.press(TrayClient::kEscape);

    // The sleep timer's entry shows the time left and goes off again.
    client.press('s');
    client.press('2');
    EXPECT_TRUE(client.waitForScreen("Sleep (15 min left)")) << client.screen();
    client.press('s');
    client.press('1');
    EXPECT_TRUE(client.waitForScreen("Sleep \u25B8")) << client.screen();
    EXPECT_EQ(client.log().find("unexpectedError"), std::string::npos) << client.log();
    EXPECT_EQ(client.quit(), 0) << client.log();
}

} // namespace
} // namespace ondabar::integration
