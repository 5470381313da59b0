// Whole-system tests: real files through the local file source, the parser, the converter and
// the graph into a WAV output device, compared with ffmpeg's reference decode
// (tests/common/PcmComparison.h).

#include "platform/output/WavFileOutput.h"
#include "tests/common/PcmComparison.h"
#include "tests/common/TempFolder.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace ondabar {
namespace {

namespace fs = std::filesystem;

class WholeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
    }
    void TearDown() override {
        if (player) {
            player->dispose();
            player->setDelegate(nullptr);
        }
        main.loop().sync([] {});
    }
    void startPlayer(bool fast, RPLAudioPlayerOptions options = {}) {
        outPath = (dir / "out.wav").string();
        const std::string path = outPath;
        player = RPLAudioPlayer::initWithOptions(
            options, [path, fast] { return std::make_shared<audio::WavFileOutput>(path, fast); });
        player->setDelegate(&delegate);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const auto path = (dir / name).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    testing::Pcm output() const { return testing::readWavSamples(outPath); }

    testing::MainThread main;
    testing::RecordingPlayerDelegate delegate;
    std::shared_ptr<RPLAudioPlayer> player;
    testing::TempFolder folder{"ondabar-engine"};
    const fs::path dir = folder.path();
    std::string outPath;
};

TEST_F(WholeSystem, TwoWavFilesPlayInOrderWithNothingBetweenThem) {
    const auto a = write("a.wav", testing::makeWav(66150));
    const auto b = write("b.wav", testing::makeWav(30000, 7000));
    startPlayer(false); // paced: the second file is read ahead while the first sounds
    player->play("file://" + a);
    ASSERT_TRUE(delegate.waitFor("start file://" + a));
    player->queue("file://" + b);
    // The last item ends the queue: its finish says so.
    const auto finished = [&] { return delegate.has("finish file://" + b + " 1"); };
    ASSERT_TRUE(testing::eventually(finished, std::chrono::seconds(20)));
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; }));
    EXPECT_EQ(player->stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
    player->dispose();
    // Paced: silence while the first second buffers, then both files back to back, then silence.
    auto expected = testing::ffmpegDecode(a);
    const auto second = testing::ffmpegDecode(b);
    expected.insert(expected.end(), second.begin(), second.end());
    const auto out = output();
    const size_t first = testing::firstSound(out);
    ASSERT_GE(testing::frameCount(out), first + testing::frameCount(expected));
    EXPECT_EQ(testing::matchingFrames(out, first, expected, 0, testing::equalSample),
              testing::frameCount(expected));
    EXPECT_EQ(testing::firstSound(out, first + testing::frameCount(expected)), testing::frameCount(out))
        << "sound after the two files";
    const auto events = delegate.itemEvents();
    const std::vector<std::string> prefix = {"start file://" + a, "buffered file://" + a};
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2), prefix);
    const auto pos = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(pos("finish file://" + a + " 0"), pos("start file://" + b));
    EXPECT_LT(pos("buffered file://" + b), static_cast<long>(events.size()));
}

TEST_F(WholeSystem, FastOutputPlaysAWavIdenticalToTheReference) {
    const auto a = write("a.wav", testing::makeWav(30000));
    startPlayer(true);
    player->play("file://" + a);
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Stopped; },
                                    std::chrono::seconds(20)));
    player->dispose();
    // Offline: nothing but the decoded audio, not a frame of silence before or after it.
    EXPECT_EQ(output(), testing::ffmpegDecode(a));
}

TEST_F(WholeSystem, Mp3SeekLandsWithinOneFrameAndProgressReportsIt) {
    const auto mp3 = (dir / "tone.mp3").string();
    // A tone whose frequency rises with time, so that every position sounds different.
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.5*sin(2*PI*(200+40*t)*t):s=44100:d=10\" -ac 2 -b:a 128k '" +
                             mp3 + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    startPlayer(false);
    player->setMeteringEnabled(false);
    player->play("file://" + mp3);
    ASSERT_TRUE(testing::eventually([&] { return player->state() == RPLAudioPlayerState::Playing; },
                                    std::chrono::seconds(20)));
    ASSERT_TRUE(testing::eventually([&] { return player->progress() >= 0.3; }, std::chrono::seconds(20)));
    // Mark the moment of the seek in the output: everything rendered up to now is cut off below.
    const auto device = std::dynamic_pointer_cast<audio::WavFileOutput>(player->outputDevice());
    ASSERT_NE(device, nullptr);
    player->seekToTime(5.0);
    ASSERT_TRUE(testing::eventually([&] { return !RPLAudioPlayerTestAccess::seekIsPending(*player); }));
    const uint64_t seekFrame = device->framesWritten();
    const double landed = player->progress();
    EXPECT_NEAR(landed, 5.0, 1152 / 44100.0);
    // Half a second from the landing on has played.
    ASSERT_TRUE(
        testing::eventually([&] { return player->progress() >= landed + 0.5; }, std::chrono::seconds(20)));
    player->dispose();
    const auto ref = testing::ffmpegDecode(mp3);
    const auto out = output();
    // The first sound after the seek, matched against the reference around 5 s.
    const size_t start = testing::firstSound(out, static_cast<size_t>(seekFrame) + 1024);
    ASSERT_LT(start + 4096, testing::frameCount(out));
    // Skip the decoder's first two frames after the jump (its bit reservoir refills there).
    const size_t skip = 2304;
    const long around = 5 * 44100 + static_cast<long>(skip);
    const auto best = testing::place(ref, out, start + skip, 2048, around - 3 * 1152, around + 3 * 1152);
    EXPECT_GT(best.correlation, 0.95);
    // The first sound after the seek is the reported landing time, within one MP3 frame.
    const double audibleSeconds =
        static_cast<double>(best.referenceFrame - static_cast<long>(skip)) / 44100.0;
    EXPECT_NEAR(audibleSeconds, landed, 1152 / 44100.0) << "best match " << best.correlation;
}

// Seeks in M4A files of some length, with the index (the movie box) before and after the media
// data, read from disk and over HTTP. The test renders through a manual output, so what it
// renders after the seek is the seek's audio only: it is the reference decode from the target on
// (the landing is exact), and the item's data is read once more from there, not again and again
// from its start.
TEST_F(WholeSystem, M4aSeeksLandOnTheTargetWhereverTheIndexLies) {
    const auto first = (dir / "moov-first.m4a").string();
    const auto last = (dir / "moov-last.m4a").string();
    const std::string chirp = "-f lavfi -i \"aevalsrc=0.45*sin(2*PI*(200+40*t)*t)|0.35*sin(2*PI*(300+30*t)*t)"
                              ":s=44100:d=20\" -c:a aac -b:a 64k";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + chirp + " '" + last + "'").c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i '" + last +
                           "' -c copy -movflags +faststart '" + first + "'")
                              .c_str()),
              0);
    ondabar::test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    for (const auto& path : {first, last}) {
        const auto bytes = testing::readFile(path);
        server.add("/" + fs::path(path).filename().string(),
                   ondabar::test::Resource::file(std::string(bytes.begin(), bytes.end()), "audio/mp4"));
    }
    struct Case {
        std::string file;
        bool overHttp;
        double target;
    };
    const Case cases[] = {{first, false, 6}, {last, false, 1}, {last, false, 17.5},
                          {first, true, 13}, {last, true, 1},  {last, true, 9}};
    for (const auto& c : cases) {
        const std::string url =
            c.overHttp ? server.url("/" + fs::path(c.file).filename().string()) : "file://" + c.file;
        SCOPED_TRACE(url + " at " + std::to_string(c.target) + " s");
        delegate.clear();
        player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
        player->setDelegate(&delegate);
        const auto device = testing::manualOutputOf(*player);
        ASSERT_NE(device, nullptr);
        player->play(url);
        const auto renderUntil = [&](const std::function<bool()>& done) {
            for (int blocks = 0; blocks < 4000 && !done(); ++blocks) {
                device->render(512);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            return done();
        };
        ASSERT_TRUE(renderUntil([&] { return player->state() == RPLAudioPlayerState::Playing; }));
        player->seekToTime(c.target);
        ASSERT_TRUE(testing::eventually([&] { return !RPLAudioPlayerTestAccess::seekIsPending(*player); }));
        const double landed = player->progress();
        EXPECT_NEAR(landed, c.target, 1e-6);
        ASSERT_TRUE(
            testing::eventually([&] { return RPLAudioPlayerTestAccess::bufferedFrames(*player) >= 8192; }));
        testing::Pcm out = device->render(8192);
        player->dispose();
        player->setDelegate(nullptr);
        EXPECT_LE(delegate.countStartingWith("buffered " + url), 2u)
            << "the first read to the end, and the one from the target";

        size_t sound = 0;
        while (sound < testing::frameCount(out) && testing::silentFrame(out, sound))
            ++sound;
        const auto ref = testing::ffmpegDecode(c.file);
        const auto landedFrame = static_cast<size_t>(std::lround(landed * 44100));
        EXPECT_EQ(sound, 0u) << "silence after the audio was buffered";
        // A decode that starts at a jump rounds a little differently from one that began at the start.
        EXPECT_EQ(testing::matchingFrames(out, sound, ref, landedFrame, testing::sameSample),
                  testing::frameCount(out) - sound);
    }
}

TEST_F(WholeSystem, CorruptFileFailsForThePlayingItemOnly) {
    auto bytes = testing::makeWav(4000);
    bytes[20] = 0x34; // a format code no parser knows
    bytes[21] = 0x12;
    const auto bad = write("bad.wav", bytes);
    startPlayer(true);
    player->play("file://" + bad);
    ASSERT_TRUE(delegate.waitFor("error 2"));
    // The state became Error (the empty item then ends, which stops the output).
    bool sawError = false;
    for (const auto& e : delegate.events())
        sawError |= e.rfind("state 32 ", 0) == 0;
    EXPECT_TRUE(sawError);
}

// A stream through dropped connections and a stall, rendered offline: the WAV holds exactly the
// audio of the same file rendered from disk, without a frame of silence between, however the
// network behaves.
TEST_F(WholeSystem, FastRenderOfAStreamThroughDropsAndAStallIsExactlyTheDecodedAudio) {
    const auto mp3 = (dir / "song.mp3").string();
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.5*sin(2*PI*(300+30*t)*t):s=44100:d=6\" -ac 2 -b:a 128k '" +
                             mp3 + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto bytes = testing::readFile(mp3);
    ondabar::test::HttpFaultServer server;
    ASSERT_TRUE(server.start());
    auto resource = ondabar::test::Resource::file(std::string(bytes.begin(), bytes.end()));
    resource.drop = ondabar::test::DropFault{bytes.size() / 11, ondabar::test::FaultRepeat::kEveryRequest};
    resource.stall = ondabar::test::StallFault{bytes.size() / 22, 2500};
    server.add("/song.mp3", resource);

    const auto renderFast = [&](const std::string& url) {
        startPlayer(true);
        player->play(url);
        const auto finished = [&] { return delegate.has("finish " + url + " 1"); };
        EXPECT_TRUE(testing::eventually(finished, std::chrono::seconds(60)))
            << ::testing::PrintToString(delegate.events());
        player->dispose();
        player->setDelegate(nullptr);
        player.reset();
        EXPECT_FALSE(delegate.has("error 5"));
        return testing::readWavSamples(outPath);
    };
    const auto fromDisk = renderFast("file://" + mp3);
    const auto streamed = renderFast(server.url("/song.mp3"));
    EXPECT_GE(server.connectionCount(), 11u);
    ASSERT_GT(fromDisk.size(), 2u * 44100 * 5);
    EXPECT_EQ(streamed.size(), fromDisk.size());
    EXPECT_TRUE(streamed == fromDisk)
        << "first difference at sample "
        << (std::mismatch(streamed.begin(), streamed.end(), fromDisk.begin(), fromDisk.end()).first -
            streamed.begin());
    // And that audio is the file's: all of ffmpeg's decode at one alignment (within the rounding in
    // which two MP3 decoders differ), with only the codec's delay before it and its padding after
    // it (which ffmpeg trims).
    const auto reference = testing::ffmpegDecode(mp3);
    const auto at = testing::locate(streamed, reference, 2 * 1152, testing::sameSample);
    ASSERT_GE(at.offsetFrames, 0) << "no alignment";
    EXPECT_EQ(at.matchedFrames, testing::frameCount(reference))
        << "first difference at frame " << at.matchedFrames;
    EXPECT_LE(testing::frameCount(streamed),
              static_cast<size_t>(at.offsetFrames) + testing::frameCount(reference) + 2 * 1152);
}

} // namespace
} // namespace ondabar
