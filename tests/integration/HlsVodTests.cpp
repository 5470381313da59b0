// HLS playlists that end (VOD), made by ffmpeg and served by nginx, played through the whole
// engine into a WAV file in real time: every kind of segment renders the reference decode of its
// source audio with no gap, the item ends with the last segment with the playlist's duration; a
// master playlist's cheapest audio is played; a discontinuity between two encodes leaves no gap;
// a seek lands within one audio frame of its target.

#include "tests/integration/HlsServed.h"

namespace ondabar::hlstest {
namespace {

struct VodCase {
    const char* name;
    // Makes the media; answers the playlist to play and the file whose decode is the reference.
    std::pair<std::string, fs::path> (*make)(const MediaFolder&);
};

std::pair<std::string, fs::path> transportStream(const MediaFolder& m) {
    if (!m.ffmpeg(chirp(4) + " -c:a aac -b:a 128k -f hls -hls_time 1 -hls_playlist_type vod "
                             "-hls_segment_filename 'ts%d.ts' ts.m3u8"))
        return {};
    return {"ts.m3u8", m.join(m.numbered("ts", ".ts"), "ts-all.ts")};
}

std::pair<std::string, fs::path> mp3TransportStream(const MediaFolder& m) {
    if (!m.ffmpeg(chirp(4) + " -c:a libmp3lame -b:a 128k -f hls -hls_time 1 -hls_playlist_type vod "
                             "-hls_segment_filename 'mp%d.ts' mp3.m3u8"))
        return {};
    return {"mp3.m3u8", m.join(m.numbered("mp", ".ts"), "mp-all.ts")};
}

std::pair<std::string, fs::path> fragmentedMp4(const MediaFolder& m) {
    if (!m.ffmpeg(chirp(4, 48000) + " -c:a aac -b:a 128k -f hls -hls_time 1 -hls_playlist_type vod "
                                    "-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 "
                                    "-hls_segment_filename 'f%d.m4s' fmp4.m3u8"))
        return {};
    auto parts = m.numbered("f", ".m4s");
    parts.insert(parts.begin(), m / "init.mp4");
    return {"fmp4.m3u8", m.join(parts, "f-all.mp4")};
}

std::pair<std::string, fs::path> byteRanges(const MediaFolder& m) {
    if (!m.ffmpeg(chirp(4) +
                  " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod -hls_flags single_file "
                  "single.m3u8"))
        return {};
    return {"single.m3u8", m / "single.ts"};
}

std::pair<std::string, fs::path> encrypted(const MediaFolder& m, bool explicitIv) {
    if (!m.ffmpeg(chirp(4) + " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod "
                             "-hls_segment_filename 'c%d.ts' clear.m3u8"))
        return {};
    return {writeEncrypted(m, "c", "clear.m3u8", explicitIv), m.join(m.numbered("c", ".ts"), "c-all.ts")};
}

std::pair<std::string, fs::path> packedAudio(const MediaFolder& m) {
    if (!m.ffmpeg(chirp(4) + " -c:a aac -b:a 96k -f adts all.aac"))
        return {};
    return {writePackedAudio(m, m / "all.aac", 43), m / "all.aac"};
}

class HlsVod : public HlsServed, public ::testing::WithParamInterface<VodCase> {};

TEST_P(HlsVod, PlaysToItsEndWithoutAGap) {
    const auto [playlist, reference] = GetParam().make(media);
    ASSERT_FALSE(playlist.empty()) << "making the media failed";
    serve();
    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(url(playlist));
    ASSERT_TRUE(p.waitForEnd()) << "the item did not end";
    EXPECT_EQ(p.events.countStartingWith("buffered "), 1u);
    EXPECT_TRUE(eventually([&] { return p.player->state() == RPLAudioPlayerState::Stopped; }));
    EXPECT_EQ(p.player->stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
    EXPECT_FALSE(p.events.hasPrefix("error "));
    EXPECT_NEAR(p.events.lastDuration(), playlistSeconds(playlist), 0.01);
    p.finish();
    expectMatches(p.output(), ffmpegDecode(reference), GetParam().name);
    if (std::string(GetParam().name).starts_with("aes")) {
        EXPECT_EQ(countRequests("aes.key"), 1u); // once per key URI
    }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, HlsVod,
    ::testing::Values(VodCase{"ts", transportStream}, VodCase{"mp3ts", mp3TransportStream},
                      VodCase{"fmp4", fragmentedMp4}, VodCase{"byteRanges", byteRanges},
                      VodCase{"aesIv", [](const MediaFolder& m) { return encrypted(m, true); }},
                      VodCase{"aesSequenceIv", [](const MediaFolder& m) { return encrypted(m, false); }},
                      VodCase{"packedAudio", packedAudio}),
    [](const auto& test) { return std::string(test.param.name); });

// Played in real time, a playlist longer than the PCM buffer keeps the playback thread waiting for
// room for seconds at a time; a segment being fetched then is not serviced either, and that is no
// stall: every segment is asked for once.
using HlsPacing = HlsServed;

TEST_F(HlsPacing, SegmentsFetchedWhileTheBufferIsFullAreAskedForOnce) {
    ASSERT_TRUE(media.ffmpeg(chirp(40) + " -c:a aac -b:a 128k -f hls -hls_time 2 -hls_playlist_type vod "
                                         "-hls_segment_filename 'p%d.ts' paced.m3u8"));
    serve();
    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(url("paced.m3u8"));
    ASSERT_TRUE(eventually([&] { return p.player->progress() >= 16; }, 60s));
    p.finish();
    for (size_t i = 0; i < 10; ++i)
        EXPECT_LE(countRequests("p" + std::to_string(i) + ".ts"), 1u) << "segment " << i;
}

using HlsMaster = HlsServed;

TEST_F(HlsMaster, PlaysTheCheaperOfTwoBitRates) {
    ASSERT_TRUE(media.ffmpeg(
        chirp(4) + " -map 0:a -map 0:a -c:a aac -b:a:0 160k -b:a:1 48k -f hls -hls_time 1 "
                   "-hls_playlist_type vod -master_pl_name master.m3u8 "
                   "-var_stream_map 'a:0 a:1' -hls_segment_filename 'v%v/s%d.ts' 'v%v/index.m3u8'"));
    serve();
    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(url("master.m3u8"));
    ASSERT_TRUE(p.waitForEnd());
    p.finish();
    size_t cheap = 0, dear = 0;
    for (const auto& path : requested()) {
        cheap += path.starts_with("v1/");
        dear += path.starts_with("v0/");
    }
    EXPECT_GT(cheap, 4u);
    EXPECT_EQ(dear, 0u);
    expectMatches(p.output(), ffmpegDecode(media.join(media.numbered("s", ".ts", "v1"), "v1.ts")),
                  "48k variant");
}

using HlsDiscontinuity = HlsServed;

TEST_F(HlsDiscontinuity, TwoEncodesJoinWithoutAGap) {
    // Two encodes of different tones and sample rates, one playlist with a discontinuity between.
    ASSERT_TRUE(media.ffmpeg(chirp(3, 44100, 200) +
                             " -c:a aac -b:a 128k -f hls -hls_time 1 -hls_playlist_type vod "
                             "-hls_segment_filename 'a%d.ts' a.m3u8"));
    ASSERT_TRUE(media.ffmpeg(chirp(3, 48000, 700) +
                             " -c:a aac -b:a 128k -f hls -hls_time 1 -hls_playlist_type vod "
                             "-hls_segment_filename 'b%d.ts' b.m3u8"));
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    const auto a = media.numbered("a", ".ts");
    const auto b = media.numbered("b", ".ts");
    for (const auto& s : a)
        playlist += "#EXTINF:1.0,\n" + s.filename().string() + "\n";
    playlist += "#EXT-X-DISCONTINUITY\n";
    for (const auto& s : b)
        playlist += "#EXTINF:1.0,\n" + s.filename().string() + "\n";
    playlist += "#EXT-X-ENDLIST\n";
    writeBytes(media / "joined.m3u8", playlist);
    serve();

    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(url("joined.m3u8"));
    ASSERT_TRUE(p.waitForEnd());
    EXPECT_FALSE(p.events.hasPrefix("error "));
    p.finish();
    // The reference: each encode decoded on its own, one after the other.
    auto reference = ffmpegDecode(media.join(a, "a-all.ts"));
    const size_t boundary = frameCount(reference);
    const auto second = ffmpegDecode(media.join(b, "b-all.ts"));
    reference.insert(reference.end(), second.begin(), second.end());
    const auto out = p.output();
    const long start = expectMatches(out, reference, "joined");
    ASSERT_GE(start, 0);
    // Across the boundary in particular: the second encode follows the first at once.
    const size_t ours = firstSound(out) + (boundary - static_cast<size_t>(start));
    EXPECT_GT(correlation(reference, boundary - 4410, out, ours - 4410, 8820), 0.99);
}

using HlsTitles = HlsServed;

// Packed audio segments whose ID3 tags name a title each: every title is announced with the
// position of its segment's first frame, in the order of the segments.
TEST_F(HlsTitles, EachSegmentsTagNamesTheTitleFromItsFirstFrame) {
    ASSERT_TRUE(media.ffmpeg(chirp(5) + " -c:a aac -b:a 96k -f adts all.aac"));
    constexpr size_t kFramesPerSegment = 43;
    const std::string playlist = writePackedAudio(media, media / "all.aac", kFramesPerSegment,
                                                  [](size_t n) { return "Part " + std::to_string(n / 2); });
    serve();
    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(url(playlist));
    ASSERT_TRUE(p.waitForEnd()) << "the item did not end";
    const auto titles = p.events.titles();
    ASSERT_EQ(titles.size(), 3u) << ::testing::PrintToString(p.events.events());
    for (size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(titles[i].title, "Part " + std::to_string(i));
        // A new title every two segments; one AAC frame of leeway for the parser's look-ahead.
        const double start = static_cast<double>(2 * i * kFramesPerSegment * 1024) / 44100.0;
        EXPECT_NEAR(titles[i].positionSeconds, start, 1024 / 44100.0 + 1e-6) << titles[i].title;
    }
}

using HlsSeek = HlsServed;

TEST_F(HlsSeek, ASeekToTheMiddleLandsWithinOneFrame) {
    ASSERT_TRUE(media.ffmpeg(chirp(8) + " -c:a aac -b:a 128k -f hls -hls_time 1 -hls_playlist_type vod "
                                        "-hls_segment_filename 'k%d.ts' seek.m3u8"));
    serve();
    WavPlayer p((media / "out.wav").string(), false);
    p.player->play(url("seek.m3u8"));
    ASSERT_TRUE(eventually([&] { return p.player->state() == RPLAudioPlayerState::Playing; }));
    ASSERT_TRUE(eventually([&] { return p.player->progress() >= 0.3; }));
    const double target = 4.3; // inside a segment, not at its start
    const long seekFrame = static_cast<long>(p.framesWritten());
    p.player->seekToTime(target);
    // The progress shows the target until audio from there plays, then counts on from it.
    ASSERT_TRUE(eventually([&] { return p.player->progress() > target + 1.0; }, 20s));
    const double progress = p.player->progress();
    const long written = static_cast<long>(p.framesWritten());
    p.finish();
    const auto reference = ffmpegDecode(media.join(media.numbered("k", ".ts"), "k-all.ts"));
    const auto out = p.output();
    const long targetFrame = std::lround(target * 44100);
    // Where the audio after the seek lies in the reference (from a window inside the last second
    // of the render, all of which came after the landing however long the seek took), then the
    // first frame of the render that follows that placement: the landing.
    const long probe = written - 30000;
    ASSERT_LT(probe + 4096, static_cast<long>(frameCount(out)));
    const auto at =
        place(reference, out, static_cast<size_t>(probe), 4096, targetFrame - 44100, targetFrame + 2 * 44100);
    ASSERT_GT(at.correlation, 0.99);
    const long offset = at.referenceFrame - probe; // reference = render + offset
    long start = std::max(seekFrame - 8192, 0L);
    while (start < probe && correlation(reference, static_cast<size_t>(start + offset), out,
                                        static_cast<size_t>(start), 128) < 0.99)
        ++start;
    const long landing = start + offset;
    EXPECT_NEAR(static_cast<double>(landing), static_cast<double>(targetFrame), 1024.0)
        << "heard from " << landing / 44100.0 << " s";
    // The progress counted on from the target (read a render block or two apart from the frames).
    EXPECT_NEAR(progress, target + static_cast<double>(written - start) / 44100.0, 2048 / 44100.0);
}

} // namespace
} // namespace ondabar::hlstest
