// `ondabar-play URL.m3u8`: the command-line player plays an HLS playlist served by nginx to its
// end, reports its duration, and renders exactly its audio.

#include "tests/common/Process.h"
#include "tests/integration/HlsServed.h"

namespace ondabar::hlstest {
namespace {

using HlsTool = HlsServed;

TEST_F(HlsTool, PlaysAPlaylistToItsEnd) {
#ifndef ONDABAR_PLAY_PATH
    GTEST_SKIP() << "ondabar-play is not built in this configuration";
#else
    ASSERT_TRUE(media.ffmpeg(chirp(3) + " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod "
                                        "-hls_segment_filename 't%d.ts' tool.m3u8"));
    serve();
    const std::string wav = (media / "out.wav").string();
    const auto run = testing::runProcess(
        {ONDABAR_PLAY_PATH, "--output", "wav:" + wav, "--fast", "--events", "jsonl", url("tool.m3u8")}, {},
        60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("\"event\":\"didFinishPlayingQueueItemId\""), std::string::npos) << run.out;
    const size_t at = run.out.find("\"duration\":");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_NEAR(std::stod(run.out.substr(at + 11)), playlistSeconds("tool.m3u8"), 0.01);
    // The offline render is exactly the playlist's audio: the segments' AAC decoded back to back,
    // as ffmpeg decodes the segments joined (both decode with libavcodec), nothing before, between
    // or after it.
    const Pcm out = readWavSamples(wav);
    const Pcm reference = ffmpegDecode(media.join(media.numbered("t", ".ts"), "all.ts"));
    ASSERT_GT(frameCount(reference), 44100u * 2);
    EXPECT_EQ(frameCount(out), frameCount(reference));
    EXPECT_EQ(testing::matchingFrames(out, 0, reference, 0, testing::equalSample), frameCount(reference));
#endif
}

// `ondabar-play --record DIR` on an HLS playlist of AAC in MPEG-TS: the demuxed ADTS frames, whole
// (the playlist was read from its start to its end) and named after the playlist.
TEST_F(HlsTool, RecordsThePlaylistsAacAsAdts) {
#ifndef ONDABAR_PLAY_PATH
    GTEST_SKIP() << "ondabar-play is not built in this configuration";
#else
    ASSERT_TRUE(media.ffmpeg(chirp(3) + " -c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod "
                                        "-hls_segment_filename 'r%d.ts' radio.m3u8"));
    serve();
    const std::string folder = (media / "recordings").string();
    const auto run = testing::runProcess({ONDABAR_PLAY_PATH, "--output", "null", "--fast", "--events",
                                          "jsonl", "--record", folder, url("radio.m3u8")},
                                         {}, 60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string recorded = folder + "/radio.aac";
    EXPECT_NE(
        run.out.find("{\"event\":\"recordingFinished\",\"path\":\"" + recorded + "\",\"partial\":false}"),
        std::string::npos)
        << run.out;
    // The same frames ffmpeg takes out of the joined segments, byte for byte.
    media.join(media.numbered("r", ".ts"), "radio.ts");
    ASSERT_TRUE(media.ffmpeg("-i radio.ts -c copy -f adts reference.aac"));
    EXPECT_EQ(readFileBytes(recorded), readFileBytes((media / "reference.aac").string()));
    const auto decoded = testing::runProcess({"ffmpeg", "-v", "error", "-i", recorded, "-f", "null", "-"});
    EXPECT_EQ(decoded.exitStatus, 0);
    EXPECT_EQ(decoded.err, "");
#endif
}

} // namespace
} // namespace ondabar::hlstest
