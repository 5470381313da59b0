// HLS stations in the tray client: a stations file names a VOD and a live `.m3u8` (made by
// ffmpeg, the live one written while the test plays it, served by nginx) and a station playlist
// whose text is HLS (an `.m3u` served as audio/mpegurl). Served by `ondabar-station --stations`
// and by the tray client's built-in station, each station chosen in the terminal menu's "Hz"
// plays: the player reaches Playing and the station's audio reaches the output.

#include "tests/integration/HlsServed.h"
#include "tests/integration/TrayClientProcess.h"

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;
using hlstest::Pcm;

constexpr double kLiveSeconds = 90; // longer than the test plays it

struct Station {
    const char* name;
    const char* path;
    bool live;
};
const Station kVod{"HLS VOD", "vod.m3u8", false};
const Station kLive{"HLS Live", "live.m3u8", true};
const Station kRadio{"HLS Radio", "radio.m3u", false}; // an .m3u whose text is HLS

class TrayClientHls : public hlstest::HlsServed {
protected:
    void SetUp() override {
        HlsServed::SetUp();
        if (IsSkipped())
            return;
        liveWriter_ = std::make_unique<hlstest::Background>(
            "cd '" + media.dir().string() + "' && ffmpeg -hide_banner -loglevel error -nostdin -y -re " +
            hlstest::chirp(kLiveSeconds) +
            " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_list_size 5 -hls_flags delete_segments+temp_file "
            "-hls_segment_filename 'l%d.ts' live.m3u8");
        liveStarted_ = std::chrono::steady_clock::now();
        ASSERT_TRUE(
            media.ffmpeg(hlstest::chirp(kLiveSeconds) + " -c:a aac -b:a 96k -f mpegts live-reference.ts"));
        ASSERT_TRUE(media.ffmpeg(hlstest::chirp(8, 44100, 400) +
                                 " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod "
                                 "-hls_segment_filename 'v%d.ts' vod.m3u8"));
        fs::copy_file(media / "vod.m3u8", media / "radio.m3u");
        vodReference_ = hlstest::ffmpegDecode(media.join(media.numbered("v", ".ts"), "vod-all.ts"));
        liveReference_ = hlstest::ffmpegDecode(media / "live-reference.ts");
        serve("    location = /radio.m3u { root " + media.dir().string() +
              "; types { } default_type audio/mpegurl; }\n");
        stations_ = home.file("stations.m3u", "#EXTM3U\n#EXTINF:-1," + std::string(kVod.name) + "\n" +
                                                  url(kVod.path) + "\n#EXTINF:-1," + kLive.name + "\n" +
                                                  url(kLive.path) + "\n#EXTINF:-1," + kRadio.name + "\n" +
                                                  url(kRadio.path) + "\n");
    }
    void TearDown() override {
        liveWriter_.reset();
        HlsServed::TearDown();
    }

    // Chooses the station, waits until the player plays it (`playing`: how often it reached
    // Playing before), and finds two seconds of its audio in the output right after.
    void expectPlays(TrayClient& client, int channel, const Station& station, size_t playing) {
        SCOPED_TRACE(station.name);
        if (station.live) {
            ASSERT_TRUE(hlstest::eventually([&] { return listedSegments() >= 5; }, 20s));
        }
        ASSERT_TRUE(client.chooseChannel(channel, station.name)) << client.screen();
        ASSERT_TRUE(client.waitForScreen(std::string(station.name) + " - [Live]")) << client.screen();
        ASSERT_TRUE(client.waitForPlaying(playing + 1)) << client.log();
        const size_t from = client.wavFrames() + 44100 / 4;
        const size_t length = 2 * 44100;
        ASSERT_TRUE(hlstest::eventually([&] { return client.wavFrames() >= from + length; }, 60s));
        const Pcm out = hlstest::readWavSamples(client.wavPath());
        const Pcm& reference = station.live ? liveReference_ : vodReference_;
        // A live stream's audio lies in what the writer can have made by now (searched up to
        // there, which keeps the search short); how far behind that it is depends on how fast a
        // loaded machine started the writer and the client, so the search starts at its start.
        long searchFrom = 0;
        long searchTo = static_cast<long>(hlstest::frameCount(reference));
        if (station.live) {
            const double made =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - liveStarted_).count();
            searchTo = static_cast<long>(made * 44100);
        }
        const auto at = hlstest::place(reference, out, from, 4096, searchFrom, searchTo);
        ASSERT_GT(at.correlation, 0.99) << "the output does not hold the station's audio";
        EXPECT_GT(hlstest::correlation(reference, static_cast<size_t>(at.referenceFrame), out, from, length),
                  0.99);
        EXPECT_LT(testing::longestSilence(out, from, from + length), 64u);
    }

    size_t listedSegments() const {
        const auto bytes = hlstest::readFileBytes(media / "live.m3u8");
        const std::string text(bytes.begin(), bytes.end());
        size_t count = 0;
        for (size_t at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1))
            ++count;
        return count;
    }

    TempFolder home;
    std::string stations_;

private:
    std::unique_ptr<hlstest::Background> liveWriter_;
    std::chrono::steady_clock::time_point liveStarted_;
    Pcm vodReference_;
    Pcm liveReference_;
};

#ifdef ONDABAR_STATION_PATH
TEST_F(TrayClientHls, StationsOfOndabarStationPlay) {
    ChildProcess station({ONDABAR_STATION_PATH, "--stations", stations_},
                         {{"XDG_CACHE_HOME", home.path("station-cache")}});
    ASSERT_TRUE(station.waitForOutput("listening on http://", 20s)) << station.errors();
    const std::string out = station.output();
    const size_t at = out.find("http://");
    const std::string service = out.substr(at, out.find('\n', at) - at);

    TrayClient client(home, {"--service-url", service});
    ASSERT_TRUE(client.waitForScreen("Press a key", 30s)) << client.log();
    // Channel 1 is the one the first start chose for itself: choosing it again changes nothing.
    ASSERT_NO_FATAL_FAILURE(expectPlays(client, 2, kLive, 0));
    ASSERT_NO_FATAL_FAILURE(expectPlays(client, 3, kRadio, 1));
    ASSERT_NO_FATAL_FAILURE(expectPlays(client, 1, kVod, 2));
    EXPECT_NE(client.log().find(url(kRadio.path) + ": an HLS playlist; playing it as HTTP Live Streaming"),
              std::string::npos)
        << client.log();
    EXPECT_EQ(client.log().find("unexpectedError"), std::string::npos) << client.log();
    EXPECT_EQ(client.quit(), 0) << client.log();
    station.signal(SIGTERM);
    EXPECT_EQ(station.waitForExit(10s), 0) << station.errors();
}
#endif

TEST_F(TrayClientHls, StationsOfTheBuiltInStationPlay) {
    TrayClient client(home, {"--demo", "--stations", stations_});
    ASSERT_TRUE(client.waitForScreen("Press a key", 60s)) << client.log();
    // After the demo library's three channels.
    ASSERT_NO_FATAL_FAILURE(expectPlays(client, 5, kLive, 0));
    ASSERT_NO_FATAL_FAILURE(expectPlays(client, 4, kVod, 1));
    EXPECT_EQ(client.log().find("unexpectedError"), std::string::npos) << client.log();
    EXPECT_EQ(client.quit(), 0) << client.log();
}

} // namespace
} // namespace ondabar::integration
