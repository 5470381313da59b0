// MPEG transport stream demuxing: AAC and MP3 programs decode like ffmpeg's own decode of the
// same file whatever the chunking; lost packets, lost sync and damaged tables are survived.

#include "ParserTestSupport.h"
#include "SegmentMedia.h"
#include "TsWriter.h"
#include "platform/audio/TsParser.h"

#include <gtest/gtest.h>

namespace ondabar::audio {
namespace {

using test::DecodeHarness;
using test::SegmentMedia;

constexpr size_t kPacket = TsParser::kPacketBytes;

uint16_t pidOf(const uint8_t* p) {
    return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// The PID that carries the most packets (the audio stream of an audio-only file).
uint16_t busiestPid(const std::vector<uint8_t>& ts) {
    std::vector<size_t> counts(8192);
    for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket)
        ++counts[pidOf(ts.data() + at)];
    return static_cast<uint16_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

// Index of the n-th packet of `pid` that does not start a PES packet.
size_t nthContinuationPacket(const std::vector<uint8_t>& ts, uint16_t pid, size_t n) {
    for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
        const uint8_t* p = ts.data() + at;
        if (pidOf(p) == pid && (p[1] & 0x40) == 0 && n-- == 0)
            return at;
    }
    return std::string::npos;
}

struct Program {
    const char* name;
    const char* encode;
    uint32_t formatId;
};

class TransportStream : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        path = media.make(GetParam().encode, "audio.ts");
        ASSERT_FALSE(path.empty());
        ts = media.bytes("audio.ts");
    }
    SegmentMedia media;
    std::string path;
    std::vector<uint8_t> ts;
};

TEST_P(TransportStream, DecodesLikeTheReferenceInAnyChunking) {
    const auto reference = test::referenceDecode(path);
    DecodeHarness whole;
    whole.recordPackets = true;
    ASSERT_EQ(whole.feed(ts), kAudioOK);
    EXPECT_EQ(whole.format.mFormatID, GetParam().formatId);
    const auto match = test::comparePcm(reference, whole.pcm);
    EXPECT_GT(match.correlation, 0.999);
    EXPECT_GT(match.overlapFrames, 5u * 44100);
    // Odd chunk sizes split packets, PES headers and frames anywhere: the same packets come out.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}}) {
        DecodeHarness chunked;
        chunked.recordPackets = true;
        ASSERT_EQ(chunked.feed(ts, chunk), kAudioOK);
        EXPECT_EQ(chunked.packetShapes, whole.packetShapes) << "chunks of " << chunk;
        EXPECT_EQ(chunked.packetBytes, whole.packetBytes) << "chunks of " << chunk;
    }
}

TEST_P(TransportStream, ALostPacketCostsOnlyTheFramesItTouched) {
    DecodeHarness intact;
    ASSERT_EQ(intact.feed(ts), kAudioOK);
    const uint16_t audioPid = busiestPid(ts);
    const size_t drop = nthContinuationPacket(ts, audioPid, 40);
    ASSERT_NE(drop, std::string::npos);
    auto damaged = ts;
    damaged.erase(damaged.begin() + static_cast<ptrdiff_t>(drop),
                  damaged.begin() + static_cast<ptrdiff_t>(drop + kPacket));

    DecodeHarness h;
    ASSERT_EQ(h.feed(damaged, 4096), kAudioOK);
    // The PES packet with the hole is dropped (a handful of frames), the rest plays on.
    EXPECT_LT(h.packetCount, intact.packetCount);
    EXPECT_GT(h.packetCount + 40, intact.packetCount);
    const auto match = test::comparePcm(test::referenceDecode(path), h.pcm);
    EXPECT_GT(match.overlapFrames, 5u * 44100);
}

TEST_P(TransportStream, LostSyncIsFoundAgain) {
    DecodeHarness intact;
    intact.recordPackets = true;
    ASSERT_EQ(intact.feed(ts), kAudioOK);
    const size_t middle = kPacket * (ts.size() / kPacket / 2);
    // Junk between two packets: nothing of the stream is missing, so nothing may be lost.
    auto junk = ts;
    junk.insert(junk.begin() + static_cast<ptrdiff_t>(middle), 61, 0x5A);
    DecodeHarness h;
    h.recordPackets = true;
    ASSERT_EQ(h.feed(junk, 500), kAudioOK);
    EXPECT_EQ(h.packetBytes, intact.packetBytes);
    // Half a packet missing: that packet is lost, the stream goes on after it.
    auto cut = ts;
    const size_t audioPacket = nthContinuationPacket(ts, busiestPid(ts), 60);
    cut.erase(cut.begin() + static_cast<ptrdiff_t>(audioPacket + 50),
              cut.begin() + static_cast<ptrdiff_t>(audioPacket + 150));
    DecodeHarness c;
    ASSERT_EQ(c.feed(cut, 500), kAudioOK);
    EXPECT_LT(c.packetCount, intact.packetCount);
    EXPECT_GT(c.packetCount + 40, intact.packetCount);
}

INSTANTIATE_TEST_SUITE_P(Programs, TransportStream,
                         ::testing::Values(Program{"aac", "-c:a aac -b:a 96k -f mpegts", kFormatMPEG4AAC},
                                           Program{"mp3", "-c:a libmp3lame -b:a 128k -f mpegts",
                                                   kFormatMPEGLayer3}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(TransportStreamSniff, ThreeSyncBytesAPacketApart) {
    std::vector<uint8_t> bytes(3 * kPacket, 0xFF);
    bytes[0] = bytes[kPacket] = bytes[2 * kPacket] = 0x47;
    EXPECT_EQ(sniffMpegTs(bytes.data(), bytes.size()), SniffResult::Match);
    EXPECT_EQ(sniffMpegTs(bytes.data(), 2 * kPacket), SniffResult::NeedMoreData);
    bytes[kPacket] = 0x46;
    EXPECT_EQ(sniffMpegTs(bytes.data(), bytes.size()), SniffResult::NoMatch);
    const uint8_t mp3[] = {0xFF, 0xFB, 0x90, 0x64};
    EXPECT_EQ(sniffMpegTs(mp3, sizeof mp3), SniffResult::NoMatch);
}

class TransportStreamTables : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_FALSE(media.make("-c:a aac -b:a 64k -f mpegts", "audio.ts", 2.0).empty());
        ts = media.bytes("audio.ts");
    }
    // The packets of the program map (the PID the PAT names); the muxer repeats the table.
    std::vector<size_t> pmtPackets() const {
        size_t patAt = 0;
        while (patAt + kPacket <= ts.size() && pidOf(ts.data() + patAt) != 0)
            patAt += kPacket;
        const uint8_t* pat = ts.data() + patAt;
        const size_t section = 5 + pat[4];
        const uint16_t pmtPid = static_cast<uint16_t>(((pat[section + 10] & 0x1F) << 8) | pat[section + 11]);
        std::vector<size_t> found;
        for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket)
            if (pidOf(ts.data() + at) == pmtPid)
                found.push_back(at);
        return found;
    }
    SegmentMedia media;
    std::vector<uint8_t> ts;
};

TEST_F(TransportStreamTables, AProgramWithoutSupportedAudioIsAClearError) {
    // Declare the audio stream LATM (stream type 0x11), with a valid CRC.
    const auto pmts = pmtPackets();
    ASSERT_FALSE(pmts.empty());
    const size_t at = pmts.front();
    uint8_t* section = ts.data() + at + 5 + ts[at + 4];
    const size_t total = 3 + (((section[1] & 0x0F) << 8) | section[2]);
    const size_t programInfo = ((section[10] & 0x0F) << 8) | section[11];
    ASSERT_EQ(section[12 + programInfo], 0x0F);
    section[12 + programInfo] = 0x11;
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i + 4 < total; ++i) {
        crc ^= static_cast<uint32_t>(section[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    for (int i = 0; i < 4; ++i)
        section[total - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    DecodeHarness h;
    EXPECT_EQ(h.feed(ts), kStreamErrorUnsupportedDataFormat);
    EXPECT_EQ(h.packetCount, 0u);
}

TEST_F(TransportStreamTables, ATableWithABadCrcIsIgnored) {
    const auto pmts = pmtPackets();
    ASSERT_FALSE(pmts.empty());
    for (size_t at : pmts)
        ts[at + 5 + ts[at + 4] + 12] ^= 0x01; // a byte of the table, not of its CRC
    // Without a program map that checks out, no audio stream is known: nothing is delivered,
    // and the stream is not failed for it (a later, intact copy would be taken).
    DecodeHarness h;
    EXPECT_EQ(h.feed(ts), kAudioOK);
    EXPECT_EQ(h.packetCount, 0u);
}

// ---- ID3 timed metadata ----

// An ADTS frame of AAC-LC, 44.1 kHz stereo, with `payloadBytes` bytes of filler (the parser reads
// the headers only).
std::vector<uint8_t> adtsFrame(size_t payloadBytes, uint8_t fill) {
    const size_t length = 7 + payloadBytes;
    std::vector<uint8_t> frame = {0xFF,
                                  0xF1,
                                  0x50,
                                  static_cast<uint8_t>(0x80 | (length >> 11)),
                                  static_cast<uint8_t>(length >> 3),
                                  static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                                  0xFC};
    frame.insert(frame.end(), payloadBytes, fill);
    return frame;
}

// An ID3v2.4 tag with a UTF-8 title frame.
std::vector<uint8_t> id3Title(const std::string& title) {
    const std::string text = "\x03" + title;
    std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, static_cast<uint8_t>(10 + text.size())};
    tag.insert(tag.end(), {'T', 'I', 'T', '2', 0, 0, 0, static_cast<uint8_t>(text.size()), 0, 0});
    tag.insert(tag.end(), text.begin(), text.end());
    return tag;
}

// A program of AAC in PES packets of four frames, with an ID3 stream naming titles: each title
// comes before the first audio PES packet at or after its time, or at once when the audio is past
// it; in any chunking, and across the wrap of the 33-bit clock.
TEST(TransportStreamTimedMetadata, TitlesComeBeforeTheAudioOfTheirTime) {
    constexpr uint64_t kWrap = uint64_t{1} << 33;
    for (const uint64_t base : {uint64_t{900000}, kWrap - 27000}) {
        SCOPED_TRACE(base);
        const auto pts = [&](size_t frame) { return (base + frame * 1024 * 90000 / 44100) % kWrap; };
        test::TsWriter ts(true);
        for (size_t first = 0; first < 40; first += 4) {
            if (first == 8) {
                ts.pes(test::TsWriter::kMetadataPid, pts(8), id3Title("Eight"));       // at its audio
                ts.pes(test::TsWriter::kMetadataPid, pts(22), id3Title("Twenty-two")); // ahead of it
            }
            std::vector<uint8_t> frames;
            for (size_t i = first; i < first + 4; ++i) {
                const auto frame = adtsFrame(193, static_cast<uint8_t>(i));
                frames.insert(frames.end(), frame.begin(), frame.end());
            }
            ts.pes(test::TsWriter::kAudioPid, pts(first), frames);
            if (first == 28) // muxed late: its audio has begun
                ts.pes(test::TsWriter::kMetadataPid, pts(29), id3Title("Twenty-nine"));
        }
        for (const size_t chunk : {size_t{0}, size_t{7}, kPacket}) {
            SCOPED_TRACE(chunk);
            test::StreamRecorder recorder(kFileTypeMPEG2TS);
            ASSERT_EQ(recorder.feed(ts.bytes(), chunk), kAudioOK);
            EXPECT_EQ(recorder.packets.size(), 40u);
            std::vector<std::pair<std::string, size_t>> titles;
            for (const auto& e : recorder.events)
                if (e.propertyId == kStreamPropertyStreamTitle && !e.value.empty())
                    titles.emplace_back(std::string(e.value.begin(), e.value.end() - 1), e.packetsBefore);
            // Frame 22's title waits for the packet of frames 24 to 27 (PES granularity).
            EXPECT_EQ(titles, (std::vector<std::pair<std::string, size_t>>{
                                  {"Eight", 8}, {"Twenty-two", 24}, {"Twenty-nine", 32}}));
        }
    }
}

} // namespace
} // namespace ondabar::audio
