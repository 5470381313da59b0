// Every fixture parses to the format, data offset and packets that ffprobe reports for it, and
// gives the same events and packets however its bytes are chunked.

#include "ParserTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace ondabar::audio::test {
namespace {

struct FixtureCase {
    const char* file;
    uint32_t hint;
    uint32_t fileType; // the "ffmt" the stream reports
    uint32_t formatId;
    double sampleRate;
    uint32_t channels;
    uint32_t bitsPerChannel; // PCM only
    uint32_t formatFlags;    // PCM only
    int64_t dataOffset;      // ffprobe's position of the first packet
    uint64_t packets;        // PCM: frames
    uint64_t audioBytes;     // sum of the packet sizes ffprobe reports
};

constexpr uint32_t kSigned = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
constexpr uint32_t kSignedBE = kSigned | kFormatFlagIsBigEndian;
constexpr uint32_t kFloat = kFormatFlagIsFloat | kFormatFlagIsPacked;

// Positions, packet counts and byte sums as `ffprobe -show_entries packet=size,pos` gives them.
const FixtureCase kFixtures[] = {
    {"wav-pcm16.wav", kFileTypeWAVE, kFileTypeWAVE, kFormatLinearPCM, 8000, 1, 16, kSigned, 44, 16000, 32000},
    {"wav-pcm8.wav", 0, kFileTypeWAVE, kFormatLinearPCM, 8000, 1, 8, kFormatFlagIsPacked, 44, 8000, 8000},
    {"wav-pcm24-stereo.wav", 0, kFileTypeWAVE, kFormatLinearPCM, 8000, 2, 24, kSigned, 68, 4000, 24000},
    {"wav-pcm32.wav", 0, kFileTypeWAVE, kFormatLinearPCM, 8000, 1, 32, kSigned, 68, 4000, 16000},
    {"wav-float32.wav", 0, kFileTypeWAVE, kFormatLinearPCM, 8000, 1, 32, kFloat, 80, 4000, 16000},
    {"wav-float64.wav", 0, kFileTypeWAVE, kFormatLinearPCM, 8000, 1, 64, kFloat, 80, 2000, 16000},
    {"wav-extensible-3ch.wav", 0, kFileTypeWAVE, kFormatLinearPCM, 8000, 3, 16, kSigned, 68, 4000, 24000},
    {"aiff-pcm16.aiff", kFileTypeAIFF, kFileTypeAIFF, kFormatLinearPCM, 8000, 1, 16, kSignedBE, 54, 8000,
     16000},
    {"aifc-sowt.aifc", 0, kFileTypeAIFF, kFormatLinearPCM, 8000, 1, 16, kSigned, 72, 4000, 8000},
    {"aifc-fl32.aifc", kFileTypeAIFC, kFileTypeAIFC, kFormatLinearPCM, 8000, 1, 32,
     kFloat | kFormatFlagIsBigEndian, 72, 4000, 16000},
    {"caf-pcm16.caf", 0, kFileTypeCAF, kFormatLinearPCM, 8000, 1, 16, kSignedBE, 92, 8000, 16000},
    {"caf-aac.caf", kFileTypeCAF, kFileTypeCAF, kFormatMPEG4AAC, 22050, 1, 0, 0, 236, 45, 8426},
    {"mp3-cbr-id3.mp3", kFileTypeMP3, kFileTypeMP3, kFormatMPEGLayer3, 44100, 1, 0, 0, 354, 78, 16300},
    {"mp3-vbr-xing.mp3", 0, kFileTypeMP3, kFormatMPEGLayer3, 44100, 2, 0, 0, 417, 78, 8634},
    {"mp3-cbr-noxing.mp3", kFileTypeMP3, kFileTypeMP3, kFormatMPEGLayer3, 32000, 1, 0, 0, 0, 57, 12312},
    {"mp3-mpeg2.mp3", 0, kFileTypeMP3, kFormatMPEGLayer3, 22050, 1, 0, 0, 0, 79, 8255},
    {"mp3-mpeg25.mp3", kFileTypeMP3, kFileTypeMP3, kFormatMPEGLayer3, 8000, 1, 0, 0, 0, 30, 4320},
    {"mp2-layer2.mp2", kFileTypeMP2, kFileTypeMP2, kFormatMPEGLayer2, 32000, 1, 0, 0, 0, 28, 8064},
    {"adts-aac.aac", kFileTypeADTS, kFileTypeADTS, kFormatMPEG4AAC, 22050, 1, 0, 0, 0, 45, 8673},
    {"ac3-mono.ac3", 0, kFileTypeAC3, kFormatAC3, 48000, 1, 0, 0, 0, 32, 8192},
};

void PrintTo(const FixtureCase& c, std::ostream* os) {
    *os << c.file;
}

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, ParsesFormatOffsetAndPackets) {
    const FixtureCase& c = GetParam();
    const auto bytes = readFixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    StreamRecorder recorder(c.hint);
    ASSERT_EQ(recorder.openStatus, kAudioOK);
    ASSERT_EQ(recorder.feed(bytes), kAudioOK);

    EXPECT_EQ(recorder.value<uint32_t>(kStreamPropertyFileFormat), c.fileType);
    const auto format = recorder.value<AudioStreamBasicDescription>(kStreamPropertyDataFormat);
    EXPECT_EQ(format.mFormatID, c.formatId);
    EXPECT_EQ(format.mSampleRate, c.sampleRate);
    EXPECT_EQ(format.mChannelsPerFrame, c.channels);
    if (c.formatId == kFormatLinearPCM) {
        EXPECT_EQ(format.mBitsPerChannel, c.bitsPerChannel);
        EXPECT_EQ(format.mFormatFlags, c.formatFlags);
        EXPECT_EQ(format.mBytesPerFrame, c.channels * c.bitsPerChannel / 8);
        EXPECT_EQ(format.mFramesPerPacket, 1u);
        EXPECT_EQ(recorder.value<uint64_t>(kStreamPropertyAudioDataByteCount), c.audioBytes);
        EXPECT_EQ(recorder.value<uint64_t>(kStreamPropertyAudioDataPacketCount), c.packets);
    } else {
        EXPECT_GT(format.mFramesPerPacket, 0u);
        EXPECT_EQ(format.mBytesPerFrame, 0u);
        // Declared counts (VBR header, packet table) match what is delivered.
        if (recorder.has(kStreamPropertyAudioDataPacketCount)) {
            EXPECT_EQ(recorder.value<uint64_t>(kStreamPropertyAudioDataPacketCount), c.packets);
        }
        if (recorder.has(kStreamPropertyAudioDataByteCount)) {
            EXPECT_EQ(recorder.value<uint64_t>(kStreamPropertyAudioDataByteCount), c.audioBytes);
        }
    }
    EXPECT_EQ(recorder.value<int64_t>(kStreamPropertyDataOffset), c.dataOffset);
    EXPECT_EQ(recorder.packets.size(), c.packets);
    EXPECT_EQ(recorder.packetBytes(), c.audioBytes);

    // Compressed packets carry descriptions (the engine's bit-rate estimate needs them); PCM
    // frames go out without, as one batch for a whole file.
    const bool compressed = c.formatId != kFormatLinearPCM;
    for (const auto& packet : recorder.packets)
        ASSERT_EQ(packet.hadDescription, compressed);
    if (compressed)
        EXPECT_LE(recorder.batches, 2u) << "packets must come in batches";
    else
        EXPECT_EQ(recorder.batches, 1u);

    // The header's events, the data offset, then ready, then the packets.
    const long formatAt = recorder.indexOf(kStreamPropertyDataFormat);
    const long offsetAt = recorder.indexOf(kStreamPropertyDataOffset);
    const long readyAt = recorder.indexOf(kStreamPropertyReadyToProducePackets);
    ASSERT_GE(formatAt, 0);
    EXPECT_LT(formatAt, offsetAt);
    EXPECT_LT(offsetAt, readyAt);
    EXPECT_EQ(recorder.events[static_cast<size_t>(readyAt)].packetsBefore, 0u);
    for (const auto& event : recorder.events)
        EXPECT_EQ(event.readStatus, kAudioOK);
    EXPECT_EQ(recorder.reentrantParseStatus, kStreamErrorIllegalOperation);

    // The engine's packet buffer size comes from these.
    uint32_t upperBound = recorder.value<uint32_t>(kStreamPropertyPacketSizeUpperBound);
    EXPECT_GT(upperBound, 0u);
    for (const auto& packet : recorder.packets)
        ASSERT_LE(packet.bytes.size(), upperBound);
    EXPECT_GT(recorder.value<uint32_t>(kStreamPropertyBitRate), 0u);
}

// Same property events (ids, values, position among the packets) and the same packets for
// every chunking, down to one byte at a time.
TEST_P(FixtureTest, AnyChunkingGivesTheSameResult) {
    const FixtureCase& c = GetParam();
    const auto bytes = readFixture(c.file);
    StreamRecorder whole(c.hint);
    ASSERT_EQ(whole.feed(bytes), kAudioOK);
    ASSERT_FALSE(whole.packets.empty());
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}, size_t{4097}}) {
        StreamRecorder pieces(c.hint);
        ASSERT_EQ(pieces.feed(bytes, chunk), kAudioOK) << "chunk " << chunk;
        ASSERT_EQ(pieces.packets.size(), whole.packets.size()) << "chunk " << chunk;
        EXPECT_TRUE(pieces.packets == whole.packets) << "chunk " << chunk;
        // PCM packet positions in events differ only by batching; compressed ones must match.
        ASSERT_EQ(pieces.events.size(), whole.events.size()) << "chunk " << chunk;
        for (size_t i = 0; i < whole.events.size(); ++i) {
            EXPECT_EQ(pieces.events[i].propertyId, whole.events[i].propertyId);
            EXPECT_EQ(pieces.events[i].value, whole.events[i].value);
            EXPECT_EQ(pieces.events[i].packetsBefore, whole.events[i].packetsBefore);
        }
    }
    // Random chunk sizes.
    std::mt19937 random(1234);
    StreamRecorder jagged(c.hint);
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min<size_t>(random() % 700 + 1, bytes.size() - at);
        ASSERT_EQ(jagged.stream->parseBytes(static_cast<uint32_t>(n), bytes.data() + at, 0), kAudioOK);
        at += n;
    }
    EXPECT_TRUE(jagged.packets == whole.packets);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(kFixtures), [](const auto& param) {
    std::string name = param.param.file;
    for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return name;
});

} // namespace
} // namespace ondabar::audio::test
