// Gapless playback: the trim window's arithmetic, the decoder's trimming of each pass (through a
// ring buffer's wrap), the seek targets of trimmed items, and a queue of a WAV, a VBR MP3 with an
// encoder tag and an M4A rendered offline against ffmpeg's decodes of the three.

#include "engine/GaplessTrim.h"
#include "engine/SeekRequest.h"
#include "platform/output/WavFileOutput.h"
#include "tests/common/PcmComparison.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace ondabar {
namespace {

namespace fs = std::filesystem;
using audio::StreamPacketTableInfo;

TEST(GaplessWindow, FromThePacketTableScaledToTheCanonicalRate) {
    struct Case {
        const char* name;
        StreamPacketTableInfo info;
        double rate;
        uint64_t start;
        std::optional<uint64_t> end;
        bool clamped;
    };
    const Case cases[] = {
        {"nothing said", {0, 0, 0}, 44100, 0, std::nullopt, false},
        {"MP3 tag at 44.1 kHz", {88200, 576 + 529, 1000}, 44100, 1105, 1105 + 88200, false},
        {"AAC at 22.05 kHz: doubled", {66150, 1024, 826}, 22050, 2048, 2 * (1024 + 66150), false},
        {"Opus pre-skip at 48 kHz, no end", {0, 312, 0}, 48000, 287, std::nullopt, false},
        {"48 kHz: the end rounds from the whole", {48001, 311, 0}, 48000, 286, 44387, false},
        {"negative figures count as none", {-5, -3, -1}, 44100, 0, std::nullopt, true},
        {"valid frames past any stream are cut",
         {int64_t{1} << 50, 1024, 0},
         44100,
         1024,
         uint64_t{1} << 40,
         true},
        {"no rate: no trimming", {1000, 1024, 0}, 0, 0, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const GaplessWindow w = gaplessWindowFor(c.info, c.rate);
        EXPECT_EQ(w.audioStart, c.start) << c.name;
        EXPECT_EQ(w.audioEnd, c.end) << c.name;
        EXPECT_EQ(w.clamped, c.clamped) << c.name;
    }
}

TEST(GaplessWindow, KeptFramesOfARun) {
    struct Case {
        uint64_t position;
        uint32_t produced;
        uint64_t keepFrom;
        std::optional<uint64_t> keepUntil;
        uint32_t skip, count;
    };
    const Case cases[] = {
        {0, 1152, 1105, std::nullopt, 1105, 47}, // the priming ends inside the first run
        {0, 1000, 1105, std::nullopt, 1000, 0},  // all priming
        {1152, 1152, 1105, std::nullopt, 0, 1152},
        {2000, 1152, 0, 2500, 0, 500},  // the padding starts inside the run
        {3000, 1152, 0, 2500, 0, 0},    // all padding (a drain past the end)
        {0, 1152, 1105, 1000, 1105, 0}, // an end before the start keeps nothing
        {100, 50, 120, 140, 20, 20},    // both ends inside one run
    };
    for (const Case& c : cases) {
        const KeptFrames k = keptFrames(c.position, c.produced, c.keepFrom, c.keepUntil);
        EXPECT_EQ(k.skip, c.skip) << c.position << "+" << c.produced;
        EXPECT_EQ(k.count, c.count) << c.position << "+" << c.produced;
    }
}

// The seek of a gapless item: aimed at the decoded timeline (the priming first), with an exact
// packet table landing pre-roll packets before the target and reporting the target itself.
TEST(GaplessSeek, TargetsOnTheDecodedTimeline) {
    SeekInputs in;
    in.duration = 10.0; // the whole decode
    in.audioDataLengthInBytes = 160000;
    in.audioDataOffset = 1000;
    in.sourceLength = 161000;
    in.packetBufferSize = 1000;
    in.calculatedBitRate = 128000;
    in.packetDuration = 1024.0 / 44100;
    in.gapless = true;
    in.primingSeconds = 2112.0 / 44100;
    in.prerollPackets = 2;
    struct Case {
        double requested;
        int64_t expectedPacket; // the packet decoding restarts at
    };
    // t = 0 lies in packet 2 (2112 priming frames), 1 s in packet 45: two packets before them.
    for (const Case c : {Case{0.0, 0}, Case{0.01, 0}, Case{1.0, 43}, Case{5.0, 215}}) {
        in.requestedSeekTime = c.requested;
        int64_t asked = -1;
        const auto exact = seekTargetFor(in, [&](int64_t packet, int64_t* offset, uint32_t* flags) {
            asked = packet;
            *offset = packet * 400;
            *flags = 0;
            return 0;
        });
        ASSERT_TRUE(exact);
        const int64_t expected = c.expectedPacket;
        EXPECT_EQ(asked, expected) << c.requested;
        EXPECT_EQ(exact->landedPacket, expected) << c.requested;
        EXPECT_EQ(exact->byteOffset, 1000 + expected * 400) << c.requested;
        EXPECT_DOUBLE_EQ(exact->seekTime, c.requested) << "the reported time is the target";

        // An estimated table: the bytes are the share of the decoded timeline, the time the target.
        const auto estimated = seekTargetFor(in, [](int64_t, int64_t* offset, uint32_t* flags) {
            *offset = 0;
            *flags = audio::kStreamSeekFlagOffsetIsEstimated;
            return 0;
        });
        ASSERT_TRUE(estimated);
        EXPECT_FALSE(estimated->landedPacket);
        EXPECT_EQ(estimated->byteOffset,
                  static_cast<int64_t>(160000 * ((c.requested + in.primingSeconds) / 10.0) + 1000));
        EXPECT_DOUBLE_EQ(estimated->seekTime, c.requested);
    }
}

class GaplessQueue : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ondabar-gapless-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (player) {
            player->dispose();
            player->setDelegate(nullptr);
        }
        main.loop().sync([] {});
        if (!dir.empty())
            fs::remove_all(dir);
    }
    testing::MainThread main;
    std::shared_ptr<RPLAudioPlayer> player;
    testing::RecordingPlayerDelegate delegate;
    fs::path dir;
};

std::string fixture(const char* name) {
    const char* root = std::getenv("ONDABAR_SOURCE_DIR");
    const fs::path tree =
        root ? fs::path(root) : fs::path(__FILE__).parent_path().parent_path().parent_path();
    return (tree / "tests" / "fixtures" / name).string();
}

// Three songs queued back to back render to exactly ffmpeg's three decodes one after the other:
// the WAV as it is, the MP3 without its encoder delay and padding, the M4A without its priming
// and the padding of its last packet. ffmpeg trims the same except an MP4's padding, which it
// plays: its decode is cut to the fixture's 3 s of audio.
TEST_F(GaplessQueue, AWavAVbrMp3AndAnM4aRenderToTheirDecodesBackToBack) {
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string wav = (dir / "tone.wav").string();
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.4*sin(2*PI*(500+50*t)*t):s=44100:d=1.3\" -ac 2 -c:a pcm_s16le '" +
                             wav + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string mp3 = fixture("mp3-vbr-xing.mp3");
    const std::string m4a = fixture("m4a-aac-moov-first.m4a");
    struct Part {
        std::string file;
        testing::Pcm reference;
        testing::SampleEquality same;
    };
    std::vector<Part> parts = {{wav, testing::ffmpegDecode(wav), testing::equalSample},
                               {mp3, testing::ffmpegDecode(mp3), testing::sameSample},
                               {m4a, testing::ffmpegDecode(m4a), testing::equalSample}};
    ASSERT_GT(testing::frameCount(parts[2].reference), 132300u);
    parts[2].reference.resize(2 * 132300);

    const std::string out = (dir / "out.wav").string();
    player = RPLAudioPlayer::initWithOptions(
        {}, [out] { return std::make_shared<audio::WavFileOutput>(out, true); });
    player->setDelegate(&delegate);
    // Each song is queued once the one before has started (queueing before the player took its
    // first item would cancel the queue); the offline output writes no silence either way.
    for (const Part& p : parts) {
        player->queue("file://" + p.file);
        ASSERT_TRUE(delegate.waitFor("start file://" + p.file))
            << ::testing::PrintToString(delegate.events());
    }
    const std::string last = "finish file://" + m4a;
    ASSERT_TRUE(testing::eventually([&] { return delegate.has(last + " 1") || delegate.has(last + " 0"); },
                                    std::chrono::seconds(60)))
        << ::testing::PrintToString(delegate.events());
    player->dispose();
    player->setDelegate(nullptr);
    player.reset();
    main.loop().sync([] {});

    const testing::Pcm rendered = testing::readWavSamples(out);
    size_t at = 0;
    for (const Part& p : parts) {
        const size_t matched = testing::matchingFrames(rendered, at, p.reference, 0, p.same);
        EXPECT_EQ(matched, testing::frameCount(p.reference))
            << p.file << ": first difference at frame " << matched << " of "
            << testing::frameCount(p.reference);
        at += testing::frameCount(p.reference);
    }
    EXPECT_EQ(testing::frameCount(rendered), at) << "frames beyond the three decodes";
}

} // namespace
} // namespace ondabar
