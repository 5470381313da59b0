// The stream's own behaviour: seeking, format choice by hint and content, resynchronisation,
// tags, the property interface and the values the engine relies on.

#include "ParserTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace ondabar::audio::test {
namespace {

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Offset of packet `index` from the start of the audio data, from the packets delivered.
uint64_t packetStart(const StreamRecorder& recorder, size_t index) {
    uint64_t offset = 0;
    for (size_t i = 0; i < index; ++i)
        offset += recorder.packets[i].bytes.size();
    return offset;
}

// Junk that does not start with a sync byte but holds false sync words and tag-like bytes.
std::vector<uint8_t> junk(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    for (auto& byte : out)
        byte = static_cast<uint8_t>(random());
    out[0] = 0x00;
    const uint8_t fakes[][4] = {{0xFF, 0xFB, 0x90, 0x64}, {0xFF, 0xF1, 0x50, 0x80}, {0x0B, 0x77, 0x00, 0x00}};
    for (size_t i = 0; i < 3 && 16 + i * 40 + 4 <= size; ++i)
        std::copy(fakes[i], fakes[i] + 4, out.begin() + static_cast<std::ptrdiff_t>(16 + i * 40));
    return out;
}

struct SeekCase {
    const char* file;
    uint32_t hint;
    int64_t packet;
    bool exact;
};

const SeekCase kSeekCases[] = {
    {"wav-pcm16.wav", 0, 1000, true},   {"wav-pcm24-stereo.wav", 0, 333, true},
    {"aiff-pcm16.aiff", 0, 4321, true}, {"aifc-sowt.aifc", 0, 17, true},
    {"caf-pcm16.caf", 0, 7999, true},   {"caf-aac.caf", 0, 10, true},
    {"mp3-vbr-xing.mp3", 0, 39, false}, {"mp3-cbr-noxing.mp3", 0, 20, false},
    {"mp3-cbr-id3.mp3", 0, 60, false},  {"adts-aac.aac", kFileTypeADTS, 30, false},
    {"ac3-mono.ac3", 0, 16, false},
};

class SeekTest : public ::testing::TestWithParam<SeekCase> {};

void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << c.file;
}

// After a seek, the bytes from the returned offset on give the packets from that packet on:
// exactly for PCM and packet-table containers, after a resynchronisation near it otherwise.
TEST_P(SeekTest, OffsetLeadsToThePacket) {
    const SeekCase& c = GetParam();
    const auto bytes = readFixture(c.file);
    StreamRecorder whole(c.hint);
    ASSERT_EQ(whole.feed(bytes), kAudioOK);
    const auto dataOffset = whole.value<int64_t>(kStreamPropertyDataOffset);
    const size_t packet = static_cast<size_t>(c.packet);
    ASSERT_LT(packet, whole.packets.size());

    StreamRecorder seeking(c.hint);
    int64_t byteOffset = -1;
    uint32_t flags = 0;
    EXPECT_EQ(seeking.stream->seek(c.packet, &byteOffset, &flags), kStreamErrorDataUnavailable);
    // The header and a third of the packets, as when a seek comes during playback.
    const size_t headerEnd =
        static_cast<size_t>(dataOffset) + packetStart(whole, whole.packets.size() / 3) + 1;
    ASSERT_EQ(seeking.feed(slice(bytes, 0, headerEnd)), kAudioOK);
    ASSERT_EQ(seeking.stream->seek(c.packet, &byteOffset, &flags), kAudioOK);
    EXPECT_EQ((flags & kStreamSeekFlagOffsetIsEstimated) == 0, c.exact);
    const uint64_t exactOffset = packetStart(whole, packet);
    if (c.exact) {
        ASSERT_EQ(static_cast<uint64_t>(byteOffset), exactOffset);
    } else {
        // Within a few packets' worth of the true position.
        const double averagePacket = static_cast<double>(whole.packetBytes()) / whole.packets.size();
        EXPECT_NEAR(static_cast<double>(byteOffset), static_cast<double>(exactOffset), 4 * averagePacket);
    }
    seeking.packets.clear();
    const size_t from = static_cast<size_t>(dataOffset + byteOffset);
    ASSERT_EQ(seeking.feed(slice(bytes, from, bytes.size()), 1), kAudioOK);
    ASSERT_FALSE(seeking.packets.empty());
    // Find where the delivered packets join the whole file's, then they must run to the end.
    // PCM frames of a tone repeat, so exact seeks are checked at the packet itself.
    size_t joined = c.exact ? packet : whole.packets.size();
    for (size_t i = 0; !c.exact && i < whole.packets.size(); ++i) {
        if (whole.packets[i] == seeking.packets.front()) {
            joined = i;
            break;
        }
    }
    ASSERT_LT(joined, whole.packets.size());
    if (c.exact)
        EXPECT_EQ(joined, packet);
    else
        EXPECT_NEAR(static_cast<double>(joined), static_cast<double>(packet), 5.0);
    ASSERT_EQ(seeking.packets.size(), whole.packets.size() - joined);
    for (size_t i = 0; i < seeking.packets.size(); ++i)
        ASSERT_TRUE(seeking.packets[i] == whole.packets[joined + i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Containers, SeekTest, ::testing::ValuesIn(kSeekCases));

TEST(AudioFileStreamSeek, RefusesPacketsOutsideTheStream) {
    const auto bytes = readFixture("wav-pcm16.wav");
    StreamRecorder recorder;
    ASSERT_EQ(recorder.feed(bytes), kAudioOK);
    int64_t offset = 0;
    uint32_t flags = 0;
    EXPECT_EQ(recorder.stream->seek(-1, &offset, &flags), kStreamErrorInvalidPacketOffset);
    EXPECT_EQ(recorder.stream->seek(16001, &offset, &flags), kStreamErrorInvalidPacketOffset);
    EXPECT_EQ(recorder.stream->seek(int64_t{1} << 62, &offset, &flags), kStreamErrorInvalidPacketOffset);
    EXPECT_EQ(recorder.stream->seek(16000, &offset, &flags), kAudioOK);
    EXPECT_EQ(offset, 32000);
}

struct SniffCase {
    const char* file;
    uint32_t hint;
    uint32_t expectedFileType;
};

// The hint chooses among formats the content does not settle; a signature or a frame sync of
// another format overrides a wrong hint.
const SniffCase kSniffCases[] = {
    {"wav-pcm16.wav", kFileTypeMP3, kFileTypeWAVE},
    {"aiff-pcm16.aiff", kFileTypeWAVE, kFileTypeAIFF},
    {"caf-pcm16.caf", kFileTypeADTS, kFileTypeCAF},
    {"mp3-cbr-noxing.mp3", kFileTypeWAVE, kFileTypeMP3},
    {"mp3-cbr-noxing.mp3", kFileTypeADTS, kFileTypeMP3},
    {"mp3-cbr-id3.mp3", 0, kFileTypeMP3},
    {"adts-aac.aac", 0, kFileTypeADTS},
    {"adts-aac.aac", kFileTypeMP3, kFileTypeADTS},
    {"ac3-mono.ac3", kFileTypeM4A, kFileTypeAC3},
    {"mp2-layer2.mp2", 0, kFileTypeMP3},
    {"mp2-layer2.mp2", kFileTypeMP2, kFileTypeMP2},
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, ContentOverridesAWrongHint) {
    const SniffCase& c = GetParam();
    const auto bytes = readFixture(c.file);
    StreamRecorder recorder(c.hint);
    ASSERT_EQ(recorder.feed(bytes, 1), kAudioOK);
    EXPECT_EQ(recorder.value<uint32_t>(kStreamPropertyFileFormat), c.expectedFileType);
    EXPECT_FALSE(recorder.packets.empty());
}

INSTANTIATE_TEST_SUITE_P(Hints, SniffTest, ::testing::ValuesIn(kSniffCases));

struct ResyncCase {
    const char* file;
    uint32_t hint;
};

class ResyncTest : public ::testing::TestWithParam<ResyncCase> {};

// Junk between frames and before the first frame is skipped; every real frame still arrives.
TEST_P(ResyncTest, SkipsJunkBetweenAndBeforeFrames) {
    const ResyncCase& c = GetParam();
    const auto bytes = readFixture(c.file);
    StreamRecorder clean(c.hint);
    ASSERT_EQ(clean.feed(bytes), kAudioOK);
    ASSERT_GT(clean.packets.size(), 12u);
    const auto dataOffset = static_cast<size_t>(clean.value<int64_t>(kStreamPropertyDataOffset));
    const size_t cut1 = dataOffset + packetStart(clean, 5);
    const size_t cut2 = dataOffset + packetStart(clean, 11);
    const auto dirty = concat({slice(bytes, 0, cut1), junk(700, 1), slice(bytes, cut1, cut2), junk(13, 2),
                               slice(bytes, cut2, bytes.size())});
    for (size_t chunk : {size_t{0}, size_t{1}}) {
        StreamRecorder recorder(c.hint);
        ASSERT_EQ(recorder.feed(dirty, chunk), kAudioOK);
        ASSERT_EQ(recorder.packets.size(), clean.packets.size()) << "chunk " << chunk;
        EXPECT_TRUE(recorder.packets == clean.packets);
    }
    // Junk before the first frame: found by the content when there is no hint.
    const auto leading = concat({junk(3000, 3), slice(bytes, dataOffset, bytes.size())});
    StreamRecorder recorder(c.hint);
    ASSERT_EQ(recorder.feed(leading, 7), kAudioOK);
    EXPECT_EQ(recorder.value<int64_t>(kStreamPropertyDataOffset), 3000);
    ASSERT_EQ(recorder.packets.size(), clean.packets.size());
    EXPECT_TRUE(recorder.packets == clean.packets);
}

INSTANTIATE_TEST_SUITE_P(SyncFormats, ResyncTest,
                         ::testing::Values(ResyncCase{"mp3-cbr-noxing.mp3", 0},
                                           ResyncCase{"mp3-mpeg2.mp3", kFileTypeMP3},
                                           ResyncCase{"mp2-layer2.mp2", 0}, ResyncCase{"adts-aac.aac", 0},
                                           ResyncCase{"ac3-mono.ac3", kFileTypeAC3}));

TEST(AudioFileStreamTags, SkipsId3v2WithFooterAndTrailingTags) {
    const auto mp3 = readFixture("mp3-cbr-noxing.mp3");
    StreamRecorder plain;
    ASSERT_EQ(plain.feed(mp3), kAudioOK);
    // ID3v2.4 with the footer flag: header, 20 bytes of frames, footer.
    std::vector<uint8_t> id3 = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 20};
    id3.resize(30, 0xFF); // bytes that look like sync words inside the tag
    const std::vector<uint8_t> footer = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 20};
    std::vector<uint8_t> ape = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X',  0xD0, 0x07, 0, 0, 40, 0, 0, 0,
                                1,   0,   0,   0,   0,   0,   0,   0xA0, 0,    0,    0, 0, 0,  0, 0, 0};
    ape.resize(32 + 40, 0xFF);
    std::vector<uint8_t> id3v1 = {'T', 'A', 'G'};
    id3v1.resize(128, 0xFF);
    const auto tagged = concat({id3, footer, mp3, ape, id3v1});
    StreamRecorder recorder;
    ASSERT_EQ(recorder.feed(tagged, 5), kAudioOK);
    EXPECT_EQ(recorder.value<uint32_t>(kStreamPropertyFileFormat), kFileTypeMP3);
    EXPECT_EQ(recorder.value<int64_t>(kStreamPropertyDataOffset), 40);
    EXPECT_TRUE(recorder.packets == plain.packets);
}

TEST(AudioFileStreamProperties, ReportsWhatIsKnownAndRefusesWrongSizes) {
    StreamRecorder recorder;
    uint32_t size = 0;
    bool writable = true;
    EXPECT_EQ(recorder.stream->getPropertyInfo(kStreamPropertyDataFormat, &size, &writable),
              kStreamErrorValueUnknown);
    EXPECT_EQ(recorder.stream->getPropertyInfo(fourCC("zzzz"), &size, &writable),
              kStreamErrorUnsupportedProperty);
    ASSERT_EQ(recorder.feed(readFixture("adts-aac.aac")), kAudioOK);

    ASSERT_EQ(recorder.stream->getPropertyInfo(kStreamPropertyDataFormat, &size, &writable), kAudioOK);
    EXPECT_EQ(size, sizeof(AudioStreamBasicDescription));
    EXPECT_FALSE(writable);
    AudioStreamBasicDescription format;
    size = sizeof format - 1;
    EXPECT_EQ(recorder.stream->getProperty(kStreamPropertyDataFormat, &size, &format),
              kStreamErrorBadPropertySize);
    // The ADTS cookie is the AudioSpecificConfig: AAC LC, 22050 Hz, mono.
    uint8_t cookie[8] = {};
    size = sizeof cookie;
    ASSERT_EQ(recorder.stream->getProperty(kStreamPropertyMagicCookieData, &size, cookie), kAudioOK);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(cookie[0], 0x13);
    EXPECT_EQ(cookie[1], 0x88);
    size = 1; // a variable-size value copies what fits
    ASSERT_EQ(recorder.stream->getProperty(kStreamPropertyMagicCookieData, &size, cookie), kAudioOK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(recorder.stream->getPropertyInfo(kStreamPropertyPacketTableInfo, &size, &writable),
              kStreamErrorValueUnknown);

    std::unique_ptr<AudioFileStream> stream;
    EXPECT_EQ(AudioFileStream::open(nullptr, nullptr, nullptr, 0, stream), kStreamErrorIllegalOperation);
    EXPECT_EQ(stream, nullptr);
}

TEST(AudioFileStreamProperties, GaplessInformation) {
    StreamRecorder mp3;
    ASSERT_EQ(mp3.feed(readFixture("mp3-vbr-xing.mp3")), kAudioOK);
    const auto info = mp3.value<StreamPacketTableInfo>(kStreamPropertyPacketTableInfo);
    EXPECT_EQ(info.validFrames, 88200); // 2 s at 44.1 kHz
    EXPECT_EQ(info.primingFrames, 576 + 529);
    EXPECT_EQ(info.validFrames + info.primingFrames + info.remainderFrames, int64_t{78} * 1152);

    StreamRecorder caf;
    ASSERT_EQ(caf.feed(readFixture("caf-aac.caf")), kAudioOK);
    const auto table = caf.value<StreamPacketTableInfo>(kStreamPropertyPacketTableInfo);
    EXPECT_EQ(table.validFrames, 44100);
    EXPECT_EQ(table.primingFrames, 1024);
    EXPECT_EQ(table.validFrames + table.primingFrames + table.remainderFrames, int64_t{45} * 1024);
    const auto* cookie = caf.find(kStreamPropertyMagicCookieData);
    ASSERT_NE(cookie, nullptr);
    ASSERT_GT(cookie->value.size(), 5u);
    EXPECT_EQ(cookie->value[4], 0x03); // ES descriptor after the box's version and flags
}

TEST(AudioFileStreamParse, DiscontinuityDropsThePartialFrameAndResyncs) {
    const auto bytes = readFixture("mp3-cbr-noxing.mp3");
    StreamRecorder clean;
    ASSERT_EQ(clean.feed(bytes), kAudioOK);
    const size_t frame10 = packetStart(clean, 10);
    const size_t frame30 = packetStart(clean, 30);
    StreamRecorder recorder;
    ASSERT_EQ(recorder.feed(slice(bytes, 0, frame10 + 50)), kAudioOK);
    ASSERT_EQ(recorder.packets.size(), 10u);
    ASSERT_EQ(recorder.feed(slice(bytes, frame30, bytes.size()), 0, kStreamParseFlagDiscontinuity), kAudioOK);
    ASSERT_EQ(recorder.packets.size(), 10 + clean.packets.size() - 30);
    EXPECT_TRUE(recorder.packets[10] == clean.packets[30]);
}

} // namespace
} // namespace ondabar::audio::test
