// Every fixture parses and converts to the PCM the ffmpeg tool decodes from it, and the
// container parsers give the same events and packets however their input is chunked.

#include "DecodeHarness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>

namespace ondabar::audio {
namespace {

struct Fixture {
    const char* file;
    uint32_t hint;          // file type hint the data source would give (0: none)
    uint32_t formatId;      // expected data format
    uint32_t codecFrames;   // frames per codec frame at the source rate
    bool isChained = false; // a chained Ogg stream: formats change mid-stream
};

std::string caseName(const ::testing::TestParamInfo<Fixture>& info) {
    std::string name = info.param.file;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

const Fixture kFixtures[] = {
    {"m4a-aac-moov-first.m4a", kFileTypeM4A, kFormatMPEG4AAC, 1024},
    {"m4a-aac-moov-last.m4a", kFileTypeM4A, kFormatMPEG4AAC, 1024},
    {"3gp-aac-mono.3gp", kFileType3GP, kFormatMPEG4AAC, 1024},
    {"m4a-alac.m4a", kFileTypeM4A, kFormatALAC, 4096},
    {"flac-seektable.flac", kFileTypeFLAC, kFormatFLAC, 4608},
    {"flac-no-seektable.flac", 0, kFormatFLAC, 4608},
    {"ogg-vorbis.ogg", kFileTypeOgg, kFormatVorbis, 2048},
    {"ogg-opus.opus", kFileTypeOgg, kFormatOpus, 960},
    {"ogg-flac.oga", kFileTypeOgg, kFormatFLAC, 4608},
    {"ogg-chained-vorbis.ogg", kFileTypeOgg, kFormatVorbis, 2048, true},
};

class FixtureDecode : public ::testing::TestWithParam<Fixture> {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
    }
};

TEST_P(FixtureDecode, MatchesTheReferenceDecode) {
    const Fixture& f = GetParam();
    const std::string path = test::fixturePath(f.file);
    const auto bytes = test::readFileBytes(path);
    ASSERT_FALSE(bytes.empty()) << path;
    test::DecodeHarness harness(f.hint);
    ASSERT_EQ(harness.feed(bytes, 4096), kAudioOK);
    EXPECT_EQ(harness.conversionError, 0);
    EXPECT_EQ(harness.format.mFormatID, f.formatId);
    const auto reference = test::referenceDecode(path);
    if (f.isChained)
        return; // compared part by part below
    ASSERT_GT(reference.size(), 44100u);
    const auto match = test::comparePcm(reference, harness.pcm);
    EXPECT_GT(match.correlation, 0.99) << "lag " << match.lagFrames;
    const double rate = harness.format.mSampleRate > 0 ? harness.format.mSampleRate : 44100.0;
    const double slack = 2.0 * f.codecFrames * 44100.0 / rate + 64;
    EXPECT_NEAR(static_cast<double>(harness.pcm.size() / 2), static_cast<double>(reference.size() / 2),
                slack);
}

INSTANTIATE_TEST_SUITE_P(All, FixtureDecode, ::testing::ValuesIn(kFixtures), caseName);

// A chained stream: the second stream reports its own format and cookie, and both parts match
// the reference. Vorbis after Vorbis plays on with the player's one converter (it takes the new
// headers from the packets); Vorbis then Opus needs a converter made for the new format.
TEST(ChainedOgg, EachPartMatchesItsReference) {
    if (!test::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* file;
        const char* secondPartAlone; // a file holding the second stream, or null: same reference
        bool newConverter;
    };
    for (const Case& c : {Case{"ogg-chained-vorbis.ogg", nullptr, false},
                          Case{"ogg-chained-vorbis-opus.ogg", "ogg-opus.opus", true}}) {
        const auto bytes = test::readFileBytes(test::fixturePath(c.file));
        test::DecodeHarness harness(kFileTypeOgg);
        harness.recreateOnEveryFormat = c.newConverter;
        ASSERT_EQ(harness.feed(bytes, 3000), kAudioOK) << c.file;
        EXPECT_EQ(harness.conversionError, 0) << c.file;
        ASSERT_EQ(harness.dataFormatEvents, 2u) << c.file;
        const size_t split = harness.pcmFramesAtFormat[1] * 2;
        const std::vector<int16_t> first(harness.pcm.begin(),
                                         harness.pcm.begin() + static_cast<ptrdiff_t>(split));
        const std::vector<int16_t> second(harness.pcm.begin() + static_cast<ptrdiff_t>(split),
                                          harness.pcm.end());
        const auto reference = test::referenceDecode(test::fixturePath(c.file));
        // The reference's first part ends about where ours does.
        const size_t refSplit = std::min(reference.size(), split);
        const std::vector<int16_t> refFirst(reference.begin(),
                                            reference.begin() + static_cast<ptrdiff_t>(refSplit));
        const auto refSecond =
            c.secondPartAlone
                ? test::referenceDecode(test::fixturePath(c.secondPartAlone))
                : std::vector<int16_t>(reference.begin() + static_cast<ptrdiff_t>(refSplit), reference.end());
        EXPECT_GT(test::comparePcm(refFirst, first, 4000).correlation, 0.99) << c.file;
        EXPECT_GT(test::comparePcm(refSecond, second, 4000).correlation, 0.99) << c.file;
        EXPECT_NEAR(static_cast<double>(second.size()), static_cast<double>(refSecond.size()),
                    2 * 2048 * 2 + 4000)
            << c.file;
    }
}

// Events and packets are the same whether the file comes whole, in odd pieces or byte by byte.
TEST_P(FixtureDecode, ChunkingDoesNotChangeEventsOrPackets) {
    const Fixture& f = GetParam();
    const auto bytes = test::readFileBytes(test::fixturePath(f.file));
    ASSERT_FALSE(bytes.empty());
    auto run = [&](size_t chunk) {
        auto h = std::make_unique<test::DecodeHarness>(f.hint);
        h->recordPackets = true;
        EXPECT_EQ(h->feed(bytes, chunk), kAudioOK) << chunk;
        return h;
    };
    const auto whole = run(bytes.size());
    EXPECT_GT(whole->packetShapes.size(), 10u);
    for (size_t chunk : {size_t{1}, size_t{997}}) {
        const auto other = run(chunk);
        EXPECT_EQ(other->propertyEvents, whole->propertyEvents) << chunk;
        EXPECT_EQ(other->packetShapes, whole->packetShapes) << chunk;
        EXPECT_EQ(other->packetBytes, whole->packetBytes) << chunk;
    }
}

} // namespace
} // namespace ondabar::audio
