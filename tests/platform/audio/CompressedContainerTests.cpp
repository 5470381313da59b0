// MP4, FLAC and Ogg parsers: media data before the movie box, exact and estimated seeks, and bad
// input (truncated, garbage, absurd sizes) that must end in an error or a skipped region.

#include "DecodeHarness.h"
#include "platform/audio/Mp4Parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace ondabar::audio {
namespace {

using test::DecodeHarness;

std::vector<uint8_t> fixture(const char* name) {
    return test::readFileBytes(test::fixturePath(name));
}

// Searches raw bytes and knows nothing of boxes, so the first match counts even if it lies inside
// other data. The bound is written as i + 4 <= size because size - 4 would wrap around for a
// buffer shorter than four bytes.
size_t findTag(const std::vector<uint8_t>& bytes, const char* tag, size_t from = 0) {
    for (size_t i = from; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, tag, 4) == 0)
            return i;
    return std::string::npos;
}

// Overwrites four bytes in place, high byte first, with shifts of 24, 16, 8 and 0. The caller must
// ensure that at + 4 does not exceed the size.
void putBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(Mp4Parser, MediaDataBeforeTheMovieBoxIsHeldThenDelivered) {
    const auto bytes = fixture("m4a-aac-moov-last.m4a");
    // A box starts with its size, 4 bytes before the type that findTag locates. If the type is
    // missing, npos - 4 is still a huge number and the assertion below stops the test.
    const size_t moov = findTag(bytes, "moov") - 4;
    ASSERT_LT(moov, bytes.size());
    DecodeHarness h(kFileTypeM4A);
    h.recordPackets = true;
    // The file is split exactly at the movie box and fed to the same harness in two calls. After
    // the first the parser has seen the media data but no sample tables, so neither a packet nor a
    // format can be reported yet.
    ASSERT_EQ(h.feed(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(moov)), 1000),
              kAudioOK);
    EXPECT_EQ(h.packetCount, 0u);
    EXPECT_EQ(h.dataFormatEvents, 0u);
    ASSERT_EQ(h.feed(std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(moov), bytes.end()), 1000),
              kAudioOK);
    DecodeHarness first(kFileTypeM4A);
    first.recordPackets = true;
    ASSERT_EQ(first.feed(fixture("m4a-aac-moov-first.m4a")), kAudioOK);
    // The same encoding with the movie box first gives the same packets as they arrive.
    EXPECT_GT(h.packetShapes.size(), 100u);
    // Shapes and bytes are compared separately, so packets with the right sizes but the wrong
    // content are caught as well.
    EXPECT_EQ(h.packetShapes, first.packetShapes);
    EXPECT_EQ(h.packetBytes, first.packetBytes);
}

TEST(Mp4Parser, TooMuchMediaDataBeforeTheMovieBoxFails) {
    // ftyp, then an mdat that declares 100 MiB: refused at its header, nothing allocated for it.
    std::vector<uint8_t> bytes = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ',
                                  0, 0, 0, 0,  0,   0,   0,   0,   'm', 'd', 'a', 't'};
    // Offset 16 is the size field of the second box, behind the 16-byte ftyp. 100 << 20 is
    // 104857600, while just 4096 bytes of body are supplied, so the refusal has to come from the
    // declared size.
    putBE32(bytes, 16, 100u << 20);
    bytes.resize(bytes.size() + 4096, 0x55);
    DecodeHarness h(kFileTypeM4A);
    EXPECT_EQ(h.feed(bytes), kMp4ErrorMediaBeforeHeaderTooLarge);
    EXPECT_EQ(h.packetCount, 0u);
}

TEST(CompressedContainerGapless, PrimingFromTheEditListAndOpusHead) {
    struct Case {
        const char* file;
        uint32_t hint;
        int32_t priming;
    };
    for (const Case& c :
         {Case{"m4a-aac-moov-first.m4a", kFileTypeM4A, 1024},
          Case{"m4a-aac-moov-last.m4a", kFileTypeM4A, 1024}, Case{"ogg-opus.opus", kFileTypeOgg, 312}}) {
        DecodeHarness h(c.hint);
        ASSERT_EQ(h.feed(fixture(c.file)), kAudioOK);
        StreamPacketTableInfo info;
        uint32_t size = sizeof info;
        ASSERT_EQ(h.stream()->getProperty(kStreamPropertyPacketTableInfo, &size, &info), kAudioOK) << c.file;
        // 1024 frames is one whole AAC packet of encoder delay.
        EXPECT_EQ(info.primingFrames, c.priming) << c.file;
    }
    // The AAC fixtures hold 3 s at 44.1 kHz: that many valid frames, the rest is padding.
    DecodeHarness h(kFileTypeM4A);
    ASSERT_EQ(h.feed(fixture("m4a-aac-moov-first.m4a")), kAudioOK);
    StreamPacketTableInfo info;
    uint32_t size = sizeof info;
    ASSERT_EQ(h.stream()->getProperty(kStreamPropertyPacketTableInfo, &size, &info), kAudioOK);
    // 3 * 44100 = 132300 frames. With the 1024 priming frames that makes 133324, which needs 131
    // packets of 1024, or 134144 frames, and leaves a remainder of 820.
    EXPECT_EQ(info.validFrames, 3 * 44100);
    EXPECT_GE(info.remainderFrames, 0);
    // A remainder of 1024 or more would mean that a whole packet is padding.
    EXPECT_LT(info.remainderFrames, 1024);
}

// Seeks to a packet, feeds from the offset given, and checks that what comes out is the whole
// file's packet list from some packet on (exactly from the packet asked for when exact).
void checkSeek(const char* name, uint32_t hint, int64_t packet, bool expectExact) {
    // The same harness takes the whole file and then the bytes from the seek position, so its
    // lists grow and the sizes noted in between separate the two runs. The ASSERT macros leave
    // this function but not its caller, so one failing file does not stop the others.
    const auto bytes = fixture(name);
    DecodeHarness whole(hint);
    whole.recordPackets = true;
    ASSERT_EQ(whole.feed(bytes), kAudioOK);
    int64_t dataOffset = 0;
    uint32_t size = sizeof dataOffset;
    ASSERT_EQ(whole.stream()->getProperty(kStreamPropertyDataOffset, &size, &dataOffset), kAudioOK);
    int64_t byteOffset = -1;
    uint32_t flags = 0;
    ASSERT_EQ(whole.stream()->seek(packet, &byteOffset, &flags), kAudioOK) << name;
    // Checked both ways: an estimate that claims to be exact fails, and so does an exact offset
    // flagged as estimated.
    EXPECT_EQ((flags & kStreamSeekFlagOffsetIsEstimated) == 0, expectExact) << name;
    // seek() gives an offset relative to the start of the audio data, so the data offset has to be
    // added to get a position in the file.
    const size_t from = static_cast<size_t>(dataOffset + byteOffset);
    ASSERT_LT(from, bytes.size()) << name;
    // Taken before the second feed, since these sizes are the boundary between the first run's
    // packets and those after the seek.
    const size_t before = whole.packetShapes.size();
    const size_t bytesBefore = whole.packetBytes.size();
    ASSERT_EQ(
        whole.feed(std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end()), 777),
        kAudioOK);
    const std::vector<std::pair<uint32_t, uint32_t>> all(
        whole.packetShapes.begin(), whole.packetShapes.begin() + static_cast<ptrdiff_t>(before));
    const std::vector<std::pair<uint32_t, uint32_t>> tail(
        whole.packetShapes.begin() + static_cast<ptrdiff_t>(before), whole.packetShapes.end());
    ASSERT_FALSE(tail.empty()) << name;
    // Guards the unsigned subtraction in the next line.
    ASSERT_LE(tail.size(), all.size());
    // Both runs end at the end of the file, so the length of the tail tells where it began. With
    // 130 packets in all and 80 after the seek, the tail starts at packet 50.
    const size_t start = all.size() - tail.size();
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.begin() + static_cast<ptrdiff_t>(start))) << name;
    // An estimated seek may land on another packet, as long as the packets from there to the end
    // match.
    if (expectExact) {
        EXPECT_EQ(start, static_cast<size_t>(packet)) << name;
    }
    // The bytes too: the tail's bytes are the end of the whole list's bytes.
    const size_t tailBytes = whole.packetBytes.size() - bytesBefore;
    // Both runs lie in one buffer. If the first gave 1000 bytes and the tail 600, the range 1000
    // to 1600 is compared with 400 to 1000.
    EXPECT_TRUE(std::equal(whole.packetBytes.begin() + static_cast<ptrdiff_t>(bytesBefore),
                           whole.packetBytes.end(),
                           whole.packetBytes.begin() + static_cast<ptrdiff_t>(bytesBefore - tailBytes)))
        << name;
}

TEST(CompressedContainerSeek, ExactWithPacketTablesEstimatedWithout) {
    checkSeek("m4a-aac-moov-first.m4a", kFileTypeM4A, 50, true);
    checkSeek("m4a-aac-moov-last.m4a", kFileTypeM4A, 77, true);
    checkSeek("m4a-alac.m4a", kFileTypeM4A, 3, true);
    // The same file is exact for packet 0 and estimated for packet 3, so exactness depends on the
    // packet asked for and not just on the format.
    checkSeek("flac-seektable.flac", kFileTypeFLAC, 0, true);
    checkSeek("flac-seektable.flac", kFileTypeFLAC, 3, false); // between seek points
    checkSeek("flac-no-seektable.flac", kFileTypeFLAC, 4, false);
    checkSeek("ogg-vorbis.ogg", kFileTypeOgg, 40, false);
    checkSeek("ogg-opus.opus", kFileTypeOgg, 30, false);
}

// A seek as the player makes it: parser seek, converter reset, bytes from the new offset. After
// the decoder's first frame the PCM is the whole decode's PCM from that packet on.
TEST(CompressedContainerSeek, ConversionAfterSeekAndResetContinuesAtThePacket) {
    struct Case {
        const char* file;
        int64_t packet;
        size_t framesPerPacket;
    };
    for (const Case& c : {Case{"m4a-aac-moov-first.m4a", 60, 1024}, Case{"m4a-alac.m4a", 4, 4096}}) {
        const auto bytes = fixture(c.file);
        DecodeHarness whole(kFileTypeM4A);
        ASSERT_EQ(whole.feed(bytes), kAudioOK);
        // A copy, because the harness's own buffer is cleared before the second run.
        const std::vector<int16_t> all = whole.pcm;
        int64_t dataOffset = 0;
        uint32_t size = sizeof dataOffset;
        ASSERT_EQ(whole.stream()->getProperty(kStreamPropertyDataOffset, &size, &dataOffset), kAudioOK);
        int64_t byteOffset = 0;
        uint32_t flags = 0;
        ASSERT_EQ(whole.stream()->seek(c.packet, &byteOffset, &flags), kAudioOK);
        // The parser's seek does not touch the converter, which still holds state from the end of
        // the file. Without the reset that state would run into the first packets after the seek.
        whole.converter()->reset();
        whole.pcm.clear();
        // Output frames per packet at 44.1 kHz (the ALAC fixture runs at 22.05 kHz). The whole
        // decode was trimmed of its priming; the decoder is told where the bytes now begin.
        const double rate = whole.format.mSampleRate;
        const uint64_t priming = whole.decoder().gaplessWindow().audioStart;
        // For AAC this is 60 * 1024 = 61440 frames. For ALAC it is 4 * 4096 = 16384 frames at
        // 22.05 kHz, which become 32768 at 44.1 kHz.
        const uint64_t landed = canonicalFramesFor(static_cast<uint64_t>(c.packet * c.framesPerPacket), rate);
        whole.decoder().restartAt(landed, 0, true);
        const auto from = static_cast<ptrdiff_t>(dataOffset + byteOffset);
        ASSERT_EQ(whole.feed(std::vector<uint8_t>(bytes.begin() + from, bytes.end()), 4096), kAudioOK);
        // Guards the unsigned subtraction below, which would wrap if the seek landed inside the
        // priming.
        ASSERT_GT(landed, priming) << c.file;
        // Position in the trimmed output, which lacks the priming frames. With an audioStart of
        // 1024 the AAC case starts at 61440 - 1024 = 60416.
        const auto start = static_cast<size_t>(landed - priming);
        // Two packets are left out of the comparison while the decoder settles: 2048 output frames
        // for AAC, and 4096 * 2 * 44100 / 22050 = 16384 for ALAC.
        const auto warmup = static_cast<size_t>(static_cast<double>(c.framesPerPacket) * 2 * 44100.0 / rate);
        // The PCM is interleaved stereo, so a frame count is doubled to index samples. The second
        // factor 2 demands that at least as much audio as the warm-up remains to compare.
        ASSERT_GT(whole.pcm.size(), 2 * warmup * 2) << c.file;
        ASSERT_GT(all.size(), 2 * (start + warmup)) << c.file;
        // Both sides skip the same warm-up, so they begin at the same moment. For AAC that is
        // sample 2 * (60416 + 2048) = 124928 of the whole decode.
        const std::vector<int16_t> expected(all.begin() + static_cast<ptrdiff_t>(2 * (start + warmup)),
                                            all.end());
        const std::vector<int16_t> got(whole.pcm.begin() + static_cast<ptrdiff_t>(2 * warmup),
                                       whole.pcm.end());
        const auto match = test::comparePcm(expected, got, 64);
        EXPECT_GT(match.correlation, 0.99) << c.file;
        EXPECT_LE(std::abs(match.lagFrames), 32) << c.file;
    }
}

struct BadCase {
    const char* name;
    uint32_t hint;
    std::vector<uint8_t> bytes;
    bool mustFail; // a parse error is required; otherwise an error or skipped data are both fine
};

// The new length is rounded down, and the cut falls where it may, regardless of box, frame or page
// limits. The fraction must not exceed 1, as resize would then add zeros.
std::vector<uint8_t> truncated(const char* name, double fraction) {
    auto b = fixture(name);
    b.resize(static_cast<size_t>(static_cast<double>(b.size()) * fraction));
    return b;
}

// afterTag counts from the end of the four tag bytes. In stsz the entry count comes after 4 bytes
// of version and flags and 4 of constant size, hence 8; in stco after the flags alone, hence 4. If
// the tag is missing or the field would pass the end, the fixture comes back unchanged, and a case
// that must fail then shows it.
std::vector<uint8_t> patched(const char* name, const char* tag, size_t afterTag, uint32_t value) {
    auto b = fixture(name);
    const size_t at = findTag(b, tag);
    if (at != std::string::npos && at + 4 + afterTag + 4 <= b.size())
        putBE32(b, at + 4 + afterTag, value);
    return b;
}

std::vector<uint8_t> garbled(const char* name, size_t from, size_t count, uint32_t seed) {
    auto b = fixture(name);
    std::mt19937 random(seed);
    // The end is clamped to the file size, so a range past the end changes less or nothing instead
    // of writing out of bounds.
    for (size_t i = from; i < std::min(b.size(), from + count); ++i)
        b[i] = static_cast<uint8_t>(random());
    return b;
}

std::vector<uint8_t> randomBytes(const char* prefix, size_t count, uint32_t seed) {
    std::vector<uint8_t> b(prefix, prefix + std::strlen(prefix));
    std::mt19937 random(seed);
    for (size_t i = 0; i < count; ++i)
        b.push_back(static_cast<uint8_t>(random()));
    return b;
}

TEST(CompressedContainerBadInput, ErrorsOrSkipsNeverCrashes) {
    // The declared size of 3 is less than the 8 bytes of size and type. Advancing by it would land
    // inside the same header.
    std::vector<uint8_t> tinyBox = {0, 0, 0, 3, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 0};
    // A valid 16-byte ftyp comes first, then a movie box with the size 0x40000000, which is 1 GiB,
    // and 4 bytes of body.
    std::vector<uint8_t> hugeMoov = {0, 0, 0,    16, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0,
                                     0, 0, 0x40, 0,  0,   0,   'm', 'o', 'o', 'v', 0,   0,   0, 0};
    // The flac zero sample rate case clears 4 bytes at file offset 18, which is the 4-byte
    // signature plus 14: 4 bytes of block header, 4 of block sizes and 6 of frame sizes. The
    // 20-bit rate starts there, and the channel and bit depth fields behind it become zero too.
    const BadCase cases[] = {
        {"mp4 box smaller than its header", kFileTypeM4A, tinyBox, true},
        {"mp4 movie box of 1 GiB", kFileTypeM4A, hugeMoov, true},
        {"mp4 sample count beyond its table", kFileTypeM4A,
         patched("m4a-aac-moov-first.m4a", "stsz", 8, 0xFFFFFFFF), true},
        {"mp4 chunk count beyond its table", kFileTypeM4A,
         patched("m4a-aac-moov-first.m4a", "stco", 4, 0x7FFFFFFF), true},
        {"mp4 truncated", kFileTypeM4A, truncated("m4a-aac-moov-first.m4a", 0.5), false},
        {"mp4 moov-last truncated", kFileTypeM4A, truncated("m4a-aac-moov-last.m4a", 0.9), false},
        {"mp4 garbage in the movie box", kFileTypeM4A, garbled("m4a-aac-moov-first.m4a", 200, 300, 1), false},
        {"mp4 garbage in the media data", kFileTypeM4A, garbled("m4a-aac-moov-first.m4a", 5000, 2000, 2),
         false},
        {"mp4 random after ftyp", kFileTypeM4A,
         randomBytes("\0\0\0\x10"
                     "ftypM4A \0\0\0\0",
                     20000, 3),
         false},
        {"flac zero sample rate", kFileTypeFLAC, patched("flac-seektable.flac", "fLaC", 14, 0), true},
        {"flac truncated", kFileTypeFLAC, truncated("flac-seektable.flac", 0.6), false},
        {"flac garbage in the frames", kFileTypeFLAC, garbled("flac-no-seektable.flac", 3000, 4000, 4),
         false},
        {"flac random after the signature", kFileTypeFLAC, randomBytes("fLaC", 20000, 5), false},
        {"ogg truncated", kFileTypeOgg, truncated("ogg-vorbis.ogg", 0.7), false},
        {"ogg garbage in the pages", kFileTypeOgg, garbled("ogg-opus.opus", 2000, 3000, 6), false},
        {"ogg garbage in the headers", kFileTypeOgg, garbled("ogg-vorbis.ogg", 100, 200, 7), false},
        {"ogg random after the capture pattern", kFileTypeOgg, randomBytes("OggS", 20000, 8), false},
    };
    for (const auto& c : cases) {
        // Pieces of 113 bytes cut through headers, tables and frames, so damage is also met while
        // the parser waits for the rest of a structure.
        for (size_t chunk : {size_t{1} << 20, size_t{113}}) {
            DecodeHarness h(c.hint);
            const AudioStatus status = h.feed(c.bytes, chunk);
            // For the other cases the status is left open. They pass by coming to an end with an
            // acceptable conversion state.
            if (c.mustFail) {
                EXPECT_NE(status, kAudioOK) << c.name;
            }
            // A configuration made of garbage may leave no usable decoder; that is an error too.
            EXPECT_TRUE(h.conversionError == 0 || h.conversionError == kConverterDecoderUnusableStatus)
                << c.name;
        }
    }
}

TEST(CompressedContainerBadInput, DamagedOggPagesAreSkippedAndDecodingGoesOn) {
    auto bytes = fixture("ogg-vorbis.ogg");
    DecodeHarness clean(kFileTypeOgg);
    clean.recordPackets = true;
    ASSERT_EQ(clean.feed(bytes), kAudioOK);
    // Damage one byte in the middle: that page fails its CRC and is dropped, the rest plays.
    bytes[bytes.size() / 2] ^= 0x5A;
    DecodeHarness damaged(kFileTypeOgg);
    damaged.recordPackets = true;
    // A dropped page is no parse error; the lower packet count below is what shows the loss.
    ASSERT_EQ(damaged.feed(bytes), kAudioOK);
    EXPECT_LT(damaged.packetShapes.size(), clean.packetShapes.size());
    // Makes sure that stepping 20 packets back from the end stays inside the damaged run's list.
    ASSERT_GT(damaged.packetShapes.size(), 20u);
    // Everything after the damaged page arrives as before.
    EXPECT_TRUE(std::equal(damaged.packetShapes.end() - 20, damaged.packetShapes.end(),
                           clean.packetShapes.end() - 20));
    EXPECT_GT(damaged.pcm.size(), clean.pcm.size() / 3);
    // Stricter than the test above: here the headers are intact, so the decoder has to stay usable
    // across the gap.
    EXPECT_EQ(damaged.conversionError, 0);
}

} // namespace
} // namespace ondabar::audio
