// Fragmented MP4: an init part and movie fragments (as HLS fMP4 segments come, one after the
// other) decode like ffmpeg's decode of the same file; unfragmented files stay with Mp4Parser;
// broken fragment tables are refused.

#include "SegmentMedia.h"
#include "platform/audio/Fmp4Parser.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ondabar::audio {
namespace {

using test::DecodeHarness;
using test::SegmentMedia;

// Builds one MP4 box: a big-endian 32-bit size that counts its own 8 header bytes, the four type
// characters, then the payload. An 8-byte payload gives size 16, written 00 00 00 10. Nested boxes
// come from passing one result as the payload of the next.
std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& payload) {
    const uint32_t size = static_cast<uint32_t>(payload.size() + 8);
    std::vector<uint8_t> out;
    out.reserve(size);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(size >> (24 - 8 * i)));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(type[i]));
    for (uint8_t b : payload)
        out.push_back(b);
    return out;
}

// Tries every byte offset instead of walking the box tree, so nested boxes are found without
// parsing their parents. The result is the start of the size field, 4 bytes before the type, or
// npos when nothing matches.
size_t findBox(const std::vector<uint8_t>& bytes, const char* type, size_t from = 0) {
    for (size_t i = from; i + 8 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i + 4, type, 4) == 0)
            return i;
    return std::string::npos;
}

class FragmentedMp4 : public ::testing::Test {
protected:
    // Runs before each test, so a test may alter its own copy of stream.
    void SetUp() override {
        if (!test::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        // The way HLS serves it: init.mp4 once, then the segments.
        ASSERT_FALSE(
            media
                .make("-c:a aac -b:a 96k -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 "
                      "-hls_segment_filename 's%d.m4s'",
                      "list.m3u8", 5.0, 48000)
                .empty());
        stream = media.bytes("init.mp4");
        // Segments are joined in number order up to the first missing number.
        for (int i = 0; std::filesystem::exists(media.path("s" + std::to_string(i) + ".m4s")); ++i) {
            const auto segment = media.bytes("s" + std::to_string(i) + ".m4s");
            stream.insert(stream.end(), segment.begin(), segment.end());
            ++segments;
        }
        ASSERT_GE(segments, 4);
        // The reference decoder reads a file, so the bytes the harness is fed are also written to
        // disk.
        FILE* f = std::fopen(media.path("joined.mp4").c_str(), "wb");
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    SegmentMedia media;
    std::vector<uint8_t> stream;
    int segments = 0;
};

TEST_F(FragmentedMp4, InitAndSegmentsDecodeLikeTheReferenceInAnyChunking) {
    DecodeHarness whole;
    whole.recordPackets = true;
    ASSERT_EQ(whole.feed(stream), kAudioOK);
    EXPECT_EQ(whole.format.mFormatID, kFormatMPEG4AAC);
    EXPECT_EQ(whole.format.mSampleRate, 48000.0);
    const auto match = test::comparePcm(test::referenceDecode(media.path("joined.mp4")), whole.pcm);
    EXPECT_GT(match.correlation, 0.999);
    // Correlation alone could be high over a short stretch; this also demands more than four
    // seconds of overlap, or 176400 frames.
    EXPECT_GT(match.overlapFrames, 4u * 44100);
    // Pieces of 1 and 13 bytes split box headers and tables, so the parser has to carry partial
    // input from one call to the next.
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{4096}}) {
        DecodeHarness chunked;
        chunked.recordPackets = true;
        ASSERT_EQ(chunked.feed(stream, chunk), kAudioOK);
        EXPECT_EQ(chunked.packetShapes, whole.packetShapes) << "chunks of " << chunk;
        EXPECT_EQ(chunked.packetBytes, whole.packetBytes) << "chunks of " << chunk;
    }
}

TEST_F(FragmentedMp4, ASegmentWithoutItsInitDeliversNothingAndFailsNothing) {
    const auto segment = media.bytes("s1.m4s");
    DecodeHarness h(kFileTypeMPEG4);
    EXPECT_EQ(h.feed(segment), kAudioOK);
    EXPECT_EQ(h.packetCount, 0u);
}

TEST_F(FragmentedMp4, AnAbsurdSampleCountIsRefused) {
    // The first trun's sample count, far beyond what its box holds.
    const size_t trun = findBox(stream, "trun");
    // Stops here if the box is absent, as npos would make the writes below run out of bounds.
    ASSERT_NE(trun, std::string::npos);
    // The count follows size, type, and version with flags, 4 bytes each, hence offset 12. Four
    // bytes of 0x7F make it 2139062143.
    for (int i = 0; i < 4; ++i)
        stream[trun + 12 + static_cast<size_t>(i)] = 0x7F;
    DecodeHarness h;
    EXPECT_EQ(h.feed(stream), kStreamErrorInvalidFile);
    // The damaged table is the first one, so the refusal must come before any packet is delivered.
    EXPECT_EQ(h.packetCount, 0u);
}

TEST(FragmentedMp4Sniff, ClaimsFragmentsAndLeavesPlainFilesToMp4) {
    const auto ftyp = box("ftyp", {'i', 's', 'o', '5', 0, 0, 0, 0});
    const auto mvhd = box("mvhd", std::vector<uint8_t>(100));
    const auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The mvex box inside moov is what separates this input from the plain one below.
    const auto fragmented =
        join({ftyp, box("moov", join({mvhd, box("mvex", box("trex", std::vector<uint8_t>(24)))}))});
    const auto plain = join({ftyp, box("moov", mvhd)});
    const auto moovLast = join({ftyp, box("mdat", std::vector<uint8_t>(64))});
    const auto segment =
        join({box("styp", {'m', 's', 'd', 'h'}), box("moof", box("mfhd", std::vector<uint8_t>(8)))});
    EXPECT_EQ(sniffFragmentedMp4(fragmented.data(), fragmented.size()), SniffResult::Match);
    // The whole input is 172 bytes: 16 for ftyp and 156 for moov. One byte less leaves moov
    // incomplete, so the sniffer must ask for more.
    EXPECT_EQ(sniffFragmentedMp4(fragmented.data(), fragmented.size() - 1), SniffResult::NeedMoreData);
    EXPECT_EQ(sniffFragmentedMp4(plain.data(), plain.size()), SniffResult::NoMatch);
    EXPECT_EQ(sniffFragmentedMp4(moovLast.data(), moovLast.size()), SniffResult::NoMatch);
    EXPECT_EQ(sniffFragmentedMp4(segment.data(), segment.size()), SniffResult::Match);
    // A plain file with a movie box beyond the sniffing bound is left to Mp4Parser at once.
    auto big = join({ftyp, box("moov", std::vector<uint8_t>(Fmp4Parser::kMaxSniffBytes + 1))});
    // 64 bytes cover ftyp (16) and the moov header (8), so the verdict has to come from the
    // declared size, without waiting for the payload.
    EXPECT_EQ(sniffFragmentedMp4(big.data(), 64), SniffResult::NoMatch);
}

// Goes through the full decoder instead of calling the sniffer, so a wrong claim on these files
// could show up as a failed parse or too few packets.
TEST(FragmentedMp4Sniff, PlainMp4FixturesStillPlayThroughMp4Parser) {
    for (const char* name : {"m4a-aac-moov-first.m4a", "m4a-aac-moov-last.m4a"}) {
        DecodeHarness h(kFileTypeM4A);
        ASSERT_EQ(h.feed(test::readFileBytes(test::fixturePath(name))), kAudioOK) << name;
        EXPECT_GT(h.packetCount, 100u) << name;
    }
}

} // namespace
} // namespace ondabar::audio
