// Table-driven tests of the player's arithmetic: option defaults, state mapping, queue
// operations, entry bit rate/duration/progress, metering levels, URLs and the source factory.

#include "datasources/RPLAutoRecoveringHTTPDataSource.h"
#include "datasources/RPLLocalFileDataSource.h"
#include "datasources/playlists/RPLPlaylistDataSource.h"
#include "engine/AudioPlayerRender.h"
#include "engine/PcmRingBuffer.h"
#include "engine/RPLAudioPlayer.h"
#include "engine/RPLQueueEntry.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ondabar {
namespace {

using testing::ScriptedDataSource;

// One row is five inputs followed by five expected results. The results are not in the order of
// the inputs: start, underrun and grace come first, then the two sizes.
struct OptionsCase {
    uint32_t bufferSeconds;
    float start;
    float underrun;
    float grace;
    uint32_t readBuffer;
    float expectStart;
    float expectUnderrun;
    float expectGrace;
    uint32_t expectBuffer;
    uint32_t expectReadBuffer;
};

// The default underrun threshold is 7.5 s capped at the buffer length: 5 s of buffer gives 5.0, 8
// s gives 7.5. A buffer length of 0 must become 10 before that cap is applied, or the first row
// would give 0 instead of 7.5. The cap applies to the default only, so an explicit 9.0 with a 2 s
// buffer stays 9.0.
TEST(PlayerOptions, DefaultsReplaceZeroFieldsInOrder) {
    const OptionsCase cases[] = {
        {0, 0, 0, 0, 0, 1.0f, 7.5f, 0.5f, 10, 65536},
        {1, 0, 0, 0, 0, 1.0f, 1.0f, 0.5f, 1, 65536},
        {5, 0, 0, 0, 0, 1.0f, 5.0f, 0.5f, 5, 65536},
        {7, 0, 0, 0, 0, 1.0f, 7.0f, 0.5f, 7, 65536},
        {8, 0, 0, 0, 0, 1.0f, 7.5f, 0.5f, 8, 65536},
        // Non-zero values are kept, even beyond the buffer length; -0.0 counts as zero.
        {2, 3.0f, 9.0f, 2.0f, 1000, 3.0f, 9.0f, 2.0f, 2, 1000},
        {10, -0.0f, -0.0f, -0.0f, 0, 1.0f, 7.5f, 0.5f, 10, 65536},
        // Too large for the 32-bit counters: clamped.
        {4000000, 0, 0, 0, 0, 1.0f, 7.5f, 0.5f, RPLAudioPlayer::kMaximumBufferSizeInSeconds, 65536},
    };
    for (const auto& c : cases) {
        RPLAudioPlayerOptions o;
        o.bufferSizeInSeconds = c.bufferSeconds;
        o.secondsRequiredToStartPlaying = c.start;
        o.secondsRequiredToStartPlayingAfterBufferUnderun = c.underrun;
        o.gracePeriodAfterSeekInSeconds = c.grace;
        o.readBufferSize = c.readBuffer;
        const auto e = RPLAudioPlayer::effectiveOptions(o);
        SCOPED_TRACE(c.bufferSeconds);
        EXPECT_EQ(e.bufferSizeInSeconds, c.expectBuffer);
        EXPECT_EQ(e.readBufferSize, c.expectReadBuffer);
        // Exact comparison works for these floats because the expected values, such as 7.5 and
        // 0.5, have exact binary forms.
        EXPECT_EQ(e.secondsRequiredToStartPlaying, c.expectStart);
        EXPECT_EQ(e.secondsRequiredToStartPlayingAfterBufferUnderun, c.expectUnderrun);
        EXPECT_EQ(e.gracePeriodAfterSeekInSeconds, c.expectGrace);
        EXPECT_FALSE(e.flushQueueOnSeek);
        EXPECT_FALSE(e.enableVolumeMixer);
    }
}

TEST(PlayerOptions, DefaultPlayerSizesBufferAndThresholds) {
    auto player = RPLAudioPlayer::initWithOptions({}, testing::manualDevice());
    EXPECT_EQ(player->state(), RPLAudioPlayerState::Ready);
    EXPECT_EQ(player->options().readBufferSize, 65536u);
    EXPECT_FALSE(player->equalizerEnabled());
    const auto thresholds = RenderThresholds::forOptions(player->options());
    EXPECT_EQ(thresholds.framesRequiredToStartPlaying, 44100u);
    EXPECT_EQ(thresholds.framesRequiredToPlayAfterRebuffering, 330750u);
    EXPECT_EQ(thresholds.framesRequiredBeforeWaitingForDataAfterSeekBecomesPlaying, 22050u);
    const uint32_t capacity = RPLAudioPlayerTestAccess::bufferCapacityFrames(*player);
    EXPECT_EQ(capacity, 441000u);
    EXPECT_EQ(capacity * PcmRingBuffer::kFrameSizeInBytes, 1764000u);
    EXPECT_EQ(player->volume(), 1.0f);
    EXPECT_EQ(player->peakPowerInDecibelsForChannel(0), -60.0f);
    EXPECT_EQ(player->averagePowerInDecibelsForChannel(1), -60.0f);
    EXPECT_EQ(player->peakPowerInDecibelsForChannel(2), 0.0f);
    EXPECT_TRUE(RPLAudioPlayerTestAccess::onPlaybackThread(*player, [] {})) << "the thread runs";
    player->dispose();
}

TEST(PlayerStates, InternalStatesMapToPublicStatesAndStopReasons) {
    using I = RPLAudioPlayerInternalState;
    using P = RPLAudioPlayerState;
    using R = RPLAudioPlayerStopReason;
    const struct {
        I internal;
        P state;
        // Empty where the state alone does not settle why playback stopped. That holds for Stopped
        // and for a number outside the enum, such as 12345, which also maps to Stopped.
        std::optional<R> reason;
    } cases[] = {
        {I::Initialised, P::Ready, R::NotStopped},
        {I::Running, P::Playing, R::NotStopped},
        {I::Playing, P::Playing, R::NotStopped},
        {I::Rebuffering, P::Buffering, R::NotStopped},
        {I::WaitingForData, P::Buffering, R::NotStopped},
        {I::WaitingForDataAfterSeek, P::Playing, R::NotStopped},
        {I::Paused, P::Paused, R::NotStopped},
        {I::Stopped, P::Stopped, std::nullopt},
        {I::PendingNext, P::Buffering, R::NotStopped},
        {I::Disposed, P::Disposed, R::StopRequested},
        {I::Error, P::Error, R::Error},
        {static_cast<I>(12345), P::Stopped, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = mapInternalState(c.internal);
        EXPECT_EQ(m.state, c.state) << static_cast<int>(c.internal);
        EXPECT_EQ(m.stopReason, c.reason) << static_cast<int>(c.internal);
    }
    // The numeric values are pinned too, so renumbering either enum's Error fails here even if the
    // mapping still agrees.
    EXPECT_EQ(static_cast<int32_t>(I::Error), INT32_MIN);
    EXPECT_EQ(static_cast<int32_t>(R::Error), 65535);
}

// Items enter at index 0 and leave from the highest index, which makes the queue first in, first
// out.
TEST(PlayerQueues, EnqueueDequeueAndSkip) {
    RPLQueue<std::string> q;
    q.enqueue("a");
    q.enqueue("b");
    q.enqueue("c");
    EXPECT_EQ(q.peek(), "a");
    EXPECT_EQ(q.dequeue(), "a");
    EXPECT_EQ(q.dequeue(), "b");
    EXPECT_EQ(q.dequeue(), "c");
    // Dequeuing from an empty queue yields a default-constructed item, here the empty string, and
    // does not fail.
    EXPECT_EQ(q.dequeue(), "");
    EXPECT_TRUE(q.empty());

    RPLQueue<std::string> a, xy;
    a.enqueue("a");
    xy.enqueue("y"); // index 0 is the newest: [y] then enqueue x gives [x, y]
    xy.enqueue("x");
    // The skipping items go to the end that is dequeued first and keep their own order: [a] with
    // [x, y] becomes [a, x, y], so y leaves first, then x, and a only after both.
    a.skipQueueWithQueue(xy);
    ASSERT_EQ(a.count(), 3u);
    EXPECT_EQ(a[0], "a");
    EXPECT_EQ(a[1], "x");
    EXPECT_EQ(a[2], "y");
    EXPECT_EQ(a.dequeue(), "y");
}

// An MP3 description with just the fields these tests need; the braces zero the rest.
audio::AudioStreamBasicDescription compressedFormat() {
    audio::AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = audio::kFormatMPEGLayer3;
    f.mFramesPerPacket = 1152;
    f.mChannelsPerFrame = 2;
    return f;
}

TEST(QueueEntry, BitRateDurationAndLength) {
    // PCM: the exact rate from the format.
    auto pcm = RPLQueueEntry::initWithDataSource(nullptr, "pcm");
    // 44,100 frames of 4 bytes, times 8 bits, is 1,411,200 bits per second, with no packets
    // counted.
    pcm->audioStreamBasicDescription = audio::canonicalAudioStreamBasicDescription;
    EXPECT_EQ(pcm->calculatedBitRate(), 1411200.0);

    // Two packets are too few for an estimate and give 0; three are enough. The average packet
    // size is an integer division: 1000 / 3 is 333 bytes, so the rate is 333 / 0.025 * 8 =
    // 106,560. For 28,000 bytes in 70 packets it is 400 / 0.025 * 8 = 128,000.
    const struct {
        int32_t packets;
        int32_t bytes;
        double expected;
    } rates[] = {{2, 800, 0.0}, {3, 1000, 333 / 0.025 * 8.0}, {70, 28000, 128000.0}};
    for (const auto& c : rates) {
        auto e = RPLQueueEntry::initWithDataSource(nullptr, "x");
        e->audioStreamBasicDescription = compressedFormat();
        e->packetDuration = 0.025;
        e->processedPacketsCount = c.packets;
        e->processedPacketsSizeTotal = c.bytes;
        EXPECT_DOUBLE_EQ(e->calculatedBitRate(), c.expected) << c.packets;
    }

    auto source = std::make_shared<ScriptedDataSource>(std::vector<uint8_t>(1000000));
    auto e = RPLQueueEntry::initWithDataSource(source, "x");
    // With no byte count set, the audio length is what the source holds after the offset:
    // 1,000,000 - 417 = 999,583.
    e->audioDataOffset = 417;
    EXPECT_EQ(e->audioDataLengthInBytes(), 999583u);
    // An explicit byte count takes precedence over the source's length. At the 128,000 bit/s that
    // the packets below give, 4,000,000 * 8 / 128,000 is 250 s; the 999,583 bytes would have given
    // about 62 s.
    e->audioDataByteCount = 4000000;
    e->sampleRate = 44100;
    e->audioStreamBasicDescription = compressedFormat();
    e->packetDuration = 0.025;
    e->processedPacketsCount = 70;
    e->processedPacketsSizeTotal = 28000;
    EXPECT_DOUBLE_EQ(e->duration(), 250.0);
    // A stream of unknown length has no duration.
    source->reportLength = false;
    EXPECT_EQ(e->duration(), 0.0);

    // Progress after a seek to 30 s and 44,100 frames played.
    {
        // Both fields are written under the entry's spinLock, and the scope ends first so that
        // progressInFrames is not called with the lock held.
        std::lock_guard guard(e->spinLock);
        e->seekTime = 30.0;
        e->framesPlayed = 44100;
    }
    // The seek time is converted at the entry's sample rate and added to the frames played: 30 *
    // 44,100 + 44,100 = 1,367,100.
    EXPECT_DOUBLE_EQ(e->progressInFrames(), 1367100.0);

    // An entry whose format was never set is not compatible even with an all-zero description.
    auto unknown = RPLQueueEntry::initWithDataSource(nullptr, "u");
    EXPECT_FALSE(unknown->isDefinitelyCompatible(audio::AudioStreamBasicDescription{}));
    EXPECT_TRUE(pcm->isDefinitelyCompatible(audio::canonicalAudioStreamBasicDescription));
}

// The first two rows check the scale: 16384 against 1000 is 20 * log10(16.384) = 24.29 dB, and
// both the peak and the average columns differ by that amount. At full scale the peak is 0, and
// NAN marks an average that is not checked.
TEST(Metering, LevelsOfConstantBlocks) {
    const struct {
        int16_t sample;
        float peak;
        float average;
    } cases[] = {{16384, -2.63f, -10.71f}, {1000, -26.92f, -35.00f}, {32767, 0.0f, NAN}};
    for (const auto& c : cases) {
        std::vector<int16_t> block(512 * 2);
        // Samples are interleaved, so a step of two fills the left channel and leaves the right
        // one at zero.
        for (size_t i = 0; i < block.size(); i += 2)
            block[i] = c.sample;
        std::atomic<float> peak[2] = {-60.0f, -60.0f};
        // Starting at -50 and not at the -60 floor lets the check on the silent channel tell an
        // untouched average from one reset to the floor.
        std::atomic<float> average[2] = {-50.0f, -50.0f};
        meterFrames(2, 4, 512, block.data(), peak, average);
        EXPECT_NEAR(peak[0].load(), c.peak, 0.01) << c.sample;
        if (!std::isnan(c.average)) {
            EXPECT_NEAR(average[0].load(), c.average, 0.01) << c.sample;
        }
        // Channel 1 is silent: peak -60, average unchanged.
        EXPECT_EQ(peak[1].load(), -60.0f);
        EXPECT_EQ(average[1].load(), -50.0f);
    }
}

TEST(Urls, SchemeAndPath) {
    // The path is percent-decoded and excludes the query, the scheme keeps the case it was written
    // in, and a bare path has an empty scheme. The absolute string stays the text as given, still
    // encoded.
    const struct {
        const char* text;
        const char* scheme;
        const char* path;
    } cases[] = {
        {"file:///tmp/a%20b.mp3", "file", "/tmp/a b.mp3"},
        {"http://example.org/x.mp3?q=1", "http", "/x.mp3"},
        {"HTTPS://h/", "HTTPS", "/"},
        {"/just/a/path", "", "/just/a/path"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto url = RPLURL::fromString(c.text);
        EXPECT_EQ(url.scheme(), c.scheme) << c.text;
        EXPECT_EQ(url.path(), c.path) << c.text;
        EXPECT_EQ(url.absoluteString(), c.text);
    }
}

// The source a URL's resource is read through; the playlist source in front of it (which only
// resolves playlists) left aside.
std::shared_ptr<RPLDataSource> resourceSource(const std::shared_ptr<RPLDataSource>& source) {
    // A null source passes through: the cast of a null pointer is null, so the null itself is
    // returned.
    auto* playlists = dynamic_cast<RPLPlaylistDataSource*>(source.get());
    return playlists ? playlists->innerDataSource() : source;
}

TEST(DataSourceFactory, SchemesChooseTheSource) {
    auto file = resourceSource(RPLAudioPlayer::dataSourceFromURL(RPLURL::fromString("file:///tmp/song.mp3")));
    auto* local = dynamic_cast<RPLLocalFileDataSource*>(file.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->filePath(), "/tmp/song.mp3");
    // The file scheme is matched by exact case, unlike http and https below, where any case works.
    // Text without a scheme also falls to the HTTP source.
    EXPECT_EQ(RPLAudioPlayer::dataSourceFromURL(RPLURL::fromString("FILE:///tmp/song.mp3")), nullptr);
    EXPECT_EQ(RPLAudioPlayer::dataSourceFromURL(RPLURL::fromString("ftp://h/x.mp3")), nullptr);
    for (const char* text : {"http://h/a.mp3", "HTTPS://h/a.mp3", "hTtP://h/a.mp3", "no-scheme"}) {
        auto source = resourceSource(RPLAudioPlayer::dataSourceFromURL(RPLURL::fromString(text)));
        auto* recovering = dynamic_cast<RPLAutoRecoveringHTTPDataSource*>(source.get());
        ASSERT_NE(recovering, nullptr) << text;
        EXPECT_NE(recovering ? recovering->innerHTTPDataSource() : nullptr, nullptr);
    }
    // A null URL still yields an HTTP source. The cast works here without resourceSource, so no
    // playlist source stands in front of it.
    auto absent = RPLAudioPlayer::dataSourceFromURL(nullptr);
    EXPECT_NE(dynamic_cast<RPLAutoRecoveringHTTPDataSource*>(absent.get()), nullptr);
}

// Ids made from a C string and from a std::string are equal when the text is, and an id made from
// nothing is null but can still be described.
TEST(QueueItemIds, TextAndValues) {
    RPLQueueItemId a("x"), b(std::string("x")), n;
    EXPECT_EQ(a, b);
    EXPECT_TRUE(n.isNull());
    EXPECT_EQ(n.description(), "(null)");
    const auto v = RPLQueueItemId::fromValue(42, "forty-two");
    const int* held = v.valueAs<int>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held ? *held : 0, 42);
    EXPECT_EQ(v.description(), "forty-two");
    // Equality does not go by description: an id holding the value 42 differs from a text id that
    // reads the same.
    EXPECT_FALSE(v == RPLQueueItemId("forty-two"));
    // A URL id keeps the RPLURL itself, so its parts can be read back from the id.
    const RPLQueueItemId u(RPLURL::fromString("http://h/a"));
    const RPLURL* url = u.valueAs<RPLURL>();
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url ? url->scheme() : std::string(), "http");
}

} // namespace
} // namespace ondabar
