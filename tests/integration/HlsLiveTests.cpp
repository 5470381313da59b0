// A live HLS stream that ffmpeg writes while the test plays it (a sliding window of five
// segments, old ones deleted), served by nginx: across ten reloads no segment is fetched twice
// or left out, and the real-time render holds the source audio without a gap.

#include "tests/integration/HlsServed.h"

namespace ondabar::hlstest {
namespace {

using HlsLive = HlsServed;

size_t listedSegments(const fs::path& playlist) {
    const auto bytes = readFileBytes(playlist);
    const std::string text(bytes.begin(), bytes.end());
    size_t count = 0;
    for (size_t at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1))
        ++count;
    return count;
}

TEST_F(HlsLive, TenReloadsNeitherRepeatNorSkipASegment) {
    // The same encoding once more as one file: the reference of whatever part gets played.
    const double seconds = 30;
    ASSERT_TRUE(media.ffmpeg(chirp(seconds) + " -c:a aac -b:a 96k -f mpegts reference.ts"));
    Background writer(
        "cd '" + media.dir().string() + "' && ffmpeg -hide_banner -loglevel error -nostdin -y -re " +
        chirp(seconds) +
        " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_list_size 5 -hls_flags delete_segments+temp_file "
        "-hls_segment_filename 'l%d.ts' live.m3u8");
    serve();
    ASSERT_TRUE(eventually([&] { return listedSegments(media / "live.m3u8") >= 5; }, 20s));

    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(url("live.m3u8"));
    const auto playlistLoads = [&] { return countRequests("live.m3u8"); };
    ASSERT_TRUE(eventually([&] { return playlistLoads() >= 11; }, 25s)) << playlistLoads() << " loads";
    // A little more, so that the segments of the last reloads have been played too.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(p.events.hasPrefix("error"));
    EXPECT_EQ(p.player->duration(), 0.0); // a live stream has none
    p.finish();
    writer.stop();

    std::vector<int> segments; // the numbers of "l<N>.ts"
    for (const auto& path : requested()) {
        if (path.size() > 4 && path.starts_with('l') && path.ends_with(".ts") &&
            std::all_of(path.begin() + 1, path.end() - 3,
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            segments.push_back(std::stoi(path.substr(1, path.size() - 4)));
    }
    ASSERT_GE(segments.size(), 8u);
    for (size_t i = 1; i < segments.size(); ++i)
        EXPECT_EQ(segments[i], segments[i - 1] + 1)
            << "segment " << segments[i] << " after " << segments[i - 1];

    // The render: the source audio from where the stream was joined, with no gap.
    const auto out = p.output();
    const auto reference = ffmpegDecode(media / "reference.ts");
    const size_t first = firstSound(out);
    ASSERT_LT(first + 5 * 44100, frameCount(out));
    const size_t probe = first + 44100;
    const auto at = place(reference, out, probe, 8192, 0, static_cast<long>(frameCount(reference)));
    ASSERT_GT(at.correlation, 0.99);
    const long offset = at.referenceFrame - static_cast<long>(probe);
    ASSERT_GE(static_cast<long>(first) + offset, 0);
    // Up to a second before the player was ended (the last frames may be cut mid-block).
    const size_t length = frameCount(out) - first - 44100;
    EXPECT_GT(
        correlation(reference, static_cast<size_t>(static_cast<long>(first) + offset), out, first, length),
        0.99);
    EXPECT_LT(
        longestGap(out, first, reference, static_cast<size_t>(static_cast<long>(first) + offset), length),
        64u);
}

} // namespace
} // namespace ondabar::hlstest
