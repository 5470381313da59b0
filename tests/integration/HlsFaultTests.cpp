// HLS through the tests' fault server: a live segment that keeps failing is skipped after three
// tries with one log line; a failing VOD segment is retried until it comes and a dropped one is
// resumed with a range, both without a gap in the real-time render; a stalled reload is retried
// without ending the item; a playlist that stops changing is loaded afresh.

#include "platform/Log.h"
#include "tests/common/LogCapture.h"
#include "tests/integration/HlsTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <sstream>

namespace ondabar::hlstest {
namespace {

using test::DropFault;
using test::HeaderFault;
using test::HttpFaultServer;
using test::Resource;
using testing::LogCapture;

class HlsFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(media.ffmpeg(chirp(8) + " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod "
                                            "-hls_segment_filename 's%d.ts' vod.m3u8"));
        for (const auto& path : media.numbered("s", ".ts")) {
            const auto bytes = readFileBytes(path);
            segments.emplace_back(bytes.begin(), bytes.end());
        }
        ASSERT_GE(segments.size(), 8u);
        ASSERT_TRUE(server.start());
        for (size_t i = 0; i < segments.size(); ++i)
            server.add(segmentPath(i), Resource::file(segments[i], "video/mp2t"));
    }
    static std::string segmentPath(size_t i) { return "/s" + std::to_string(i) + ".ts"; }
    // A media playlist of `count` segments from `first` (1 s target duration).
    std::string playlist(size_t first, size_t count, bool end) const {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                           std::to_string(first) + "\n";
        for (size_t i = first; i < first + count; ++i)
            text += "#EXTINF:1.0,\n" + segmentPath(i).substr(1) + "\n";
        return text + (end ? "#EXT-X-ENDLIST\n" : "");
    }
    static Resource playlistResource(std::string text) {
        return Resource::file(std::move(text), "application/vnd.apple.mpegurl");
    }
    size_t requests(const std::string& path) const { return server.requestsFor(path).size(); }
    Pcm reference(size_t count) const {
        std::vector<fs::path> parts = media.numbered("s", ".ts");
        parts.resize(count);
        return ffmpegDecode(media.join(parts, "reference.ts"));
    }
    // Same checks as the VOD tests: the reference from the render's first sound, no gap.
    static void expectWhole(const Pcm& out, const Pcm& ref) {
        const size_t first = firstSound(out);
        ASSERT_LT(first + 44100, frameCount(out));
        const auto at = place(ref, out, first + 22050, 8192, 0, static_cast<long>(frameCount(ref)));
        ASSERT_GT(at.correlation, 0.99);
        const long refStart = at.referenceFrame - 22050;
        ASSERT_GE(refStart, 0);
        ASSERT_LT(refStart, 2048); // from the start of the item
        const size_t length =
            std::min(frameCount(out) - first, frameCount(ref) - static_cast<size_t>(refStart));
        EXPECT_GT(correlation(ref, static_cast<size_t>(refStart), out, first, length), 0.99);
        EXPECT_GE(length + 2048,
                  frameCount(ref) - static_cast<size_t>(refStart)); // nothing missing at the end
        EXPECT_LT(longestGap(out, first, ref, static_cast<size_t>(refStart), length), 64u)
            << "a gap in the render";
    }

    MediaFolder media;
    std::vector<std::string> segments;
    HttpFaultServer server;
};

TEST_F(HlsFaults, ALiveSegmentThatKeepsFailingIsSkippedAfterThreeTries) {
    LogCapture log;
    server.add("/s6.ts", Resource::withStatus(404, "gone"));
    server.add("/live.m3u8", playlistResource(playlist(0, 8, false))); // starts at segment 5
    WavPlayer p((media / "out.wav").string(), true);
    p.player->play(server.url("/live.m3u8"));
    ASSERT_TRUE(eventually([&] { return requests("/s7.ts") > 0; }, 20s));
    EXPECT_EQ(requests("/s6.ts"), 3u);
    EXPECT_EQ(requests("/s4.ts"), 0u);
    EXPECT_EQ(requests("/s5.ts"), 1u);
    EXPECT_EQ(log.countStartingWith("HLS: segment 6"), 1u);
    EXPECT_FALSE(p.events.hasPrefix("error "));
}

TEST_F(HlsFaults, AVodSegmentIsRetriedUntilItComesWithoutAGap) {
    server.add("/s2.ts", Resource::withStatus(503, "busy"));
    server.add("/vod.m3u8", playlistResource(playlist(0, 5, true)));
    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(server.url("/vod.m3u8"));
    ASSERT_TRUE(eventually([&] { return requests("/s2.ts") >= 2; }, 20s));
    server.add("/s2.ts", Resource::file(segments[2], "video/mp2t"));
    ASSERT_TRUE(p.waitForEnd());
    EXPECT_FALSE(p.events.hasPrefix("error "));
    EXPECT_GE(requests("/s2.ts"), 3u);
    p.finish();
    expectWhole(p.output(), reference(5));
}

TEST_F(HlsFaults, ADroppedSegmentIsResumedWithARangeWithoutAGap) {
    auto dropped = Resource::file(segments[1], "video/mp2t");
    dropped.drop = DropFault{segments[1].size() / 2};
    server.add("/s1.ts", dropped);
    server.add("/vod.m3u8", playlistResource(playlist(0, 5, true)));
    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(server.url("/vod.m3u8"));
    ASSERT_TRUE(p.waitForEnd());
    p.finish();
    const auto tries = server.requestsFor("/s1.ts");
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[1].header("Range").value_or(""), "bytes=" + std::to_string(segments[1].size() / 2) + "-");
    expectWhole(p.output(), reference(5));
}

TEST_F(HlsFaults, AStalledReloadIsRetriedWithoutEndingTheItem) {
    LogCapture log;
    server.add("/live.m3u8", playlistResource(playlist(0, 5, false)));
    WavPlayer p((media / "out.wav").string(), true);
    p.player->play(server.url("/live.m3u8"));
    ASSERT_TRUE(eventually([&] { return requests("/s2.ts") > 0; }, 20s));
    // The next reload: a server that takes the request and says nothing for a long while.
    auto grown = playlistResource(playlist(1, 5, false));
    grown.beforeHeader = HeaderFault{8000};
    server.add("/live.m3u8", grown);
    ASSERT_TRUE(eventually([&] { return requests("/s5.ts") > 0; }, 20s)) << "the stream did not go on";
    EXPECT_GE(log.countStartingWith("HLS: reloading the playlist failed"), 1u);
    EXPECT_FALSE(p.events.hasPrefix("error "));
    EXPECT_NE(p.player->state(), RPLAudioPlayerState::Stopped);
}

TEST_F(HlsFaults, APlaylistThatStopsChangingIsLoadedAfresh) {
    LogCapture log;
    server.add(
        "/master.m3u8",
        playlistResource("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\nmedia.m3u8\n"));
    server.add("/media.m3u8", playlistResource(playlist(0, 5, false)));
    WavPlayer p((media / "out.wav").string(), true);
    p.player->play(server.url("/master.m3u8"));
    // Three target durations (3 s) without a change, then the master playlist once more.
    ASSERT_TRUE(eventually([&] { return requests("/master.m3u8") >= 2; }, 15s));
    EXPECT_EQ(log.countStartingWith("HLS: the playlist has not changed"), requests("/master.m3u8") - 1);
    EXPECT_FALSE(p.events.hasPrefix("error "));
}

} // namespace
} // namespace ondabar::hlstest
