// Seek arithmetic: estimated offsets, the cap before the last two packets, the refinement by an
// exact packet table, and requests that are dropped.

#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using testing::ScriptedDataSource;

// A parser whose packet table answers one fixed byte offset, exactly or as an estimate.
class FakePacketTable : public audio::AudioFileStream {
public:
    FakePacketTable(int64_t byteOffset, bool estimated, audio::AudioStatus status = audio::kAudioOK)
        : byteOffset_(byteOffset)
        , estimated_(estimated)
        , status_(status) {}
    audio::AudioStatus parseBytes(uint32_t, const void*, uint32_t) override { return audio::kAudioOK; }
    audio::AudioStatus seek(int64_t packet, int64_t* out, uint32_t* flags) override {
        lastPacket = packet;
        *out = byteOffset_;
        *flags = estimated_ ? audio::kStreamSeekFlagOffsetIsEstimated : 0;
        return status_;
    }
    audio::AudioStatus getPropertyInfo(uint32_t, uint32_t*, bool*) override {
        return audio::kStreamErrorUnsupportedProperty;
    }
    audio::AudioStatus getProperty(uint32_t, uint32_t*, void*) override {
        return audio::kStreamErrorUnsupportedProperty;
    }
    int64_t lastPacket = -1;

private:
    int64_t byteOffset_;
    bool estimated_;
    audio::AudioStatus status_;
};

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
    testing::MainThread main;
    auto player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
    auto& in = player->internals();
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
        auto source =
            std::make_shared<ScriptedDataSource>(std::vector<uint8_t>(static_cast<size_t>(c.sourceLength)));
        source->reportLength = c.sourceLength > 0;
        auto entry = RPLQueueEntry::initWithDataSource(source, "e");
        entry->sampleRate = 44100;
        entry->audioStreamBasicDescription.mSampleRate = 44100;
        entry->audioStreamBasicDescription.mFormatID = audio::kFormatMPEGLayer3;
        entry->audioStreamBasicDescription.mFramesPerPacket = 1152;
        entry->packetDuration = 0.025;
        entry->processedPacketsCount = 100;
        entry->processedPacketsSizeTotal = 40000; // 400-byte packets: 128 kbps
        entry->audioDataByteCount = c.audioBytes;
        entry->audioDataOffset = c.dataOffset;
        entry->packetBufferSize = c.packetBufferSize;
        entry->parsedHeader = true;
        {
            std::lock_guard lock(in.playerMutex);
            in.setPlayingEntry(entry);
            in.setReadingEntry(entry);
            in.audioFileStream = std::make_unique<FakePacketTable>(c.tableOffset, c.estimated);
            in.requestedSeekTime = c.target;
            in.processSeekToTime();
            in.audioFileStream.reset();
            in.setPlayingEntry(nullptr);
            in.setReadingEntry(nullptr);
        }
        EXPECT_EQ(source->lastSeekOffset.load(), c.expectOffset);
        std::lock_guard guard(entry->spinLock);
        EXPECT_NEAR(entry->seekTime, c.expectSeekTime, 1e-9);
    }
    player->dispose();
    main.loop().sync([] {});
}

TEST(SeekArithmetic, RequestsAreIgnoredWithoutAPlayingEntryAndMergedWhilePending) {
    testing::MainThread main;
    auto player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
    auto& in = player->internals();
    player->seekToTime(10);
    EXPECT_FALSE(in.seekToTimeWasRequested.load());
    EXPECT_EQ(player->progress(), 0.0);
    // Hold the playback thread so that both requests are made before it runs a pass.
    std::promise<void> release;
    auto released = release.get_future().share();
    in.invokeOnPlaybackThread([released] { released.wait(); });
    {
        std::lock_guard lock(in.playerMutex);
        in.setPlayingEntry(RPLQueueEntry::initWithDataSource(nullptr, "e"));
    }
    const int32_t version = in.seekVersion;
    player->seekToTime(3);
    player->seekToTime(4);
    EXPECT_EQ(in.seekVersion, version + 1);
    EXPECT_EQ(player->progress(), 4.0);
    release.set_value();
    player->dispose();
    main.loop().sync([] {});
}

} // namespace
} // namespace ondabar
