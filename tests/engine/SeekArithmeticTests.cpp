// Seek arithmetic: estimated offsets, the cap before the last two packets, the refinement by an
// exact packet table, requests that are dropped; and the request itself (merged while pending).

#include "engine/SeekRequest.h"
#include "platform/audio/AudioFileStream.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

struct SeekCase {
    const char* what;
    int64_t sourceLength;
    uint64_t audioBytes;
    uint64_t dataOffset;
    uint32_t packetBufferSize;
    double target;
    int64_t tableOffset; // byte offset of the target packet within the audio data
    bool estimated;
    int64_t expectOffset; // -1: no seek
    double expectSeekTime;
};

TEST(SeekArithmetic, OffsetsAndSeekTimes) {
    const SeekCase cases[] = {
        {"estimated table", 4001000, 4000000, 1000, 2048, 125.0, 0, true, 2001000, 125.0},
        {"capped before the last two packets", 10000000, 10000000 - 1000, 1000, 2048, 624.9, 0, true, 9995904,
         624.9},
        // The exact packet lies 8,000 bytes after the estimate: 0.5 s later at 128 kbps.
        {"exact table", 4001000, 4000000, 1000, 2048, 125.0, 2008000, false, 2009000, 125.5},
        {"live stream", 0, 4000000, 1000, 2048, 125.0, 0, true, -1, 0},
        {"shorter than two packet bounds", 3000, 2000, 1000, 2048, 0.05, 0, true, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeekInputs in;
        in.requestedSeekTime = c.target;
        in.audioDataLengthInBytes = c.audioBytes;
        in.audioDataOffset = c.dataOffset;
        in.sourceLength = c.sourceLength;
        in.packetBufferSize = c.packetBufferSize;
        in.calculatedBitRate = 128000; // 400-byte packets of 0.025 s
        in.packetDuration = 0.025;
        in.duration = c.sourceLength > 0 ? static_cast<double>(c.audioBytes) / 16000.0 : 0;
        int64_t askedPacket = -1;
        const auto target = seekTargetFor(in, [&](int64_t packet, int64_t* offset, uint32_t* flags) {
            askedPacket = packet;
            *offset = c.tableOffset;
            *flags = c.estimated ? audio::kStreamSeekFlagOffsetIsEstimated : 0;
            return 0;
        });
        if (c.expectOffset < 0) {
            EXPECT_FALSE(target.has_value());
            continue;
        }
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(target->byteOffset, c.expectOffset);
        EXPECT_NEAR(target->seekTime, c.expectSeekTime, 1e-9);
        EXPECT_EQ(askedPacket, static_cast<int64_t>(c.target / 0.025));
    }
}

TEST(SeekRequests, AreMergedWhilePendingAndCompletedOnlyByTheirVersion) {
    SeekRequest seek;
    EXPECT_TRUE(seek.request(3));  // new: the playback thread is woken
    EXPECT_FALSE(seek.request(4)); // pending: retargeted only
    EXPECT_EQ(seek.seekVersion(), 1);
    EXPECT_EQ(seek.requestedSeekTime(), 4.0);
    const auto carriedOut = seek.pending();
    EXPECT_TRUE(carriedOut.requested);
    // A request that comes after the pending one was cleared raises the version, and the
    // completion of the older one leaves it pending.
    seek.clear();
    EXPECT_TRUE(seek.request(5));
    seek.completeIfUnchanged(carriedOut.version);
    EXPECT_TRUE(seek.isPending());
    seek.completeIfUnchanged(seek.pending().version);
    EXPECT_FALSE(seek.isPending());
}

TEST(SeekRequests, AreIgnoredWithoutAPlayingEntry) {
    testing::MainThread main;
    auto player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
    player->seekToTime(10);
    EXPECT_FALSE(RPLAudioPlayerTestAccess::seekIsPending(*player));
    EXPECT_EQ(player->progress(), 0.0);
    player->dispose();
    main.loop().sync([] {});
}

} // namespace
} // namespace ondabar
