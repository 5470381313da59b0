// Every fixture parses and converts to the PCM the ffmpeg tool decodes from it (the MPEG audio
// fixtures with either decoder), and the container parsers give the same events and packets
// however their input is chunked.

#include "DecodeHarness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace ondabar::audio {
namespace {

struct Fixture {
    const char* file;
    uint32_t hint;          // file type hint the data source would give (0: none)
    uint32_t formatId;      // expected data format
    uint32_t codecFrames;   // frames per codec frame at the source rate (the length tolerance)
    bool isChained = false; // a chained Ogg stream: formats change mid-stream
};

std::string caseName(const ::testing::TestParamInfo<Fixture>& info) {
    std::string name = info.param.file;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Linear PCM has no codec frames; the converter is drained at the end, so only rounding remains.
constexpr uint32_t kPcmSlackFrames = 2;

const Fixture kFixtures[] = {
    {"wav-pcm16.wav", kFileTypeWAVE, kFormatLinearPCM, kPcmSlackFrames},
    {"wav-pcm8.wav", kFileTypeWAVE, kFormatLinearPCM, kPcmSlackFrames},
    {"wav-pcm24-stereo.wav", kFileTypeWAVE, kFormatLinearPCM, kPcmSlackFrames},
    {"wav-pcm32.wav", kFileTypeWAVE, kFormatLinearPCM, kPcmSlackFrames},
    {"wav-float32.wav", kFileTypeWAVE, kFormatLinearPCM, kPcmSlackFrames},
    {"wav-float64.wav", kFileTypeWAVE, kFormatLinearPCM, kPcmSlackFrames},
    {"wav-extensible-3ch.wav", kFileTypeWAVE, kFormatLinearPCM, kPcmSlackFrames},
    {"aiff-pcm16.aiff", kFileTypeAIFF, kFormatLinearPCM, kPcmSlackFrames},
    {"aifc-sowt.aifc", kFileTypeAIFC, kFormatLinearPCM, kPcmSlackFrames},
    {"aifc-fl32.aifc", kFileTypeAIFC, kFormatLinearPCM, kPcmSlackFrames},
    {"caf-pcm16.caf", kFileTypeCAF, kFormatLinearPCM, kPcmSlackFrames},
    {"caf-aac.caf", kFileTypeCAF, kFormatMPEG4AAC, 1024},
    {"mp3-cbr-id3.mp3", kFileTypeMP3, kFormatMPEGLayer3, 1152},
    {"mp3-vbr-xing.mp3", kFileTypeMP3, kFormatMPEGLayer3, 1152},
    {"mp3-cbr-noxing.mp3", 0, kFormatMPEGLayer3, 1152},
    {"mp3-mpeg2.mp3", kFileTypeMP3, kFormatMPEGLayer3, 576},
    {"mp3-mpeg25.mp3", kFileTypeMP3, kFormatMPEGLayer3, 576},
    {"mp2-layer2.mp2", kFileTypeMP2, kFormatMPEGLayer2, 1152},
    {"adts-aac.aac", kFileTypeADTS, kFormatMPEG4AAC, 1024},
    {"ac3-mono.ac3", kFileTypeAC3, kFormatAC3, 1536},
    // The containers parsed by Mp4Parser, FlacParser and OggParser.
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

bool isMpeg(const Fixture& f) {
    return f.formatId == kFormatMPEGLayer1 || f.formatId == kFormatMPEGLayer2 ||
           f.formatId == kFormatMPEGLayer3;
}

// Chooses the MPEG audio decoder of the converters the harness makes, for one test.
class ScopedMpegDecoder {
public:
    explicit ScopedMpegDecoder(const char* name) {
        if (name)
            ::setenv("ONDABAR_MPEG_DECODER", name, 1);
    }
    ~ScopedMpegDecoder() { ::unsetenv("ONDABAR_MPEG_DECODER"); }
};

// Ends the stream: what the decoder and resampler still hold comes out (the player never does
// this; the reference decode includes it).
void drain(test::DecodeHarness& harness) {
    if (!harness.converter())
        return;
    std::vector<int16_t> buffer(2 * 4096);
    auto end = [](AudioConverter*, uint32_t* packets, AudioBufferList*, AudioStreamPacketDescription**,
                  void*) -> AudioStatus {
        *packets = 0;
        return kAudioOK;
    };
    for (;;) {
        uint32_t frames = 4096;
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0] = {2, frames * 4, buffer.data()};
        ASSERT_EQ(harness.converter()->fillComplexBuffer(end, nullptr, &frames, &list, nullptr), kAudioOK);
        harness.pcm.insert(harness.pcm.end(), buffer.begin(), buffer.begin() + frames * 2);
        if (frames < 4096)
            return;
    }
}

struct DecodeCase {
    Fixture fixture;
    const char* mpegDecoder; // ONDABAR_MPEG_DECODER for MPEG audio, or null
    const char* expectedDecoder;
};

std::vector<DecodeCase> decodeCases() {
    std::vector<DecodeCase> cases;
    for (const Fixture& f : kFixtures) {
        if (isMpeg(f)) {
            cases.push_back({f, nullptr, "mpg123"});
            cases.push_back({f, "libavcodec", "libavcodec"});
        } else {
            cases.push_back({f, nullptr, f.formatId == kFormatLinearPCM ? "pcm" : "libavcodec"});
        }
    }
    return cases;
}

std::string decodeCaseName(const ::testing::TestParamInfo<DecodeCase>& info) {
    return caseName({info.param.fixture, info.index}) + "_" + info.param.expectedDecoder;
}

class FixtureDecode : public ::testing::TestWithParam<DecodeCase> {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
    }
};

TEST_P(FixtureDecode, MatchesTheReferenceDecode) {
    const Fixture& f = GetParam().fixture;
    const ScopedMpegDecoder choice(GetParam().mpegDecoder);
    const std::string path = test::fixturePath(f.file);
    const auto bytes = test::readFileBytes(path);
    ASSERT_FALSE(bytes.empty()) << path;
    test::DecodeHarness harness(f.hint);
    ASSERT_EQ(harness.feed(bytes, 4096), kAudioOK);
    EXPECT_EQ(harness.conversionError, 0);
    EXPECT_EQ(harness.format.mFormatID, f.formatId);
    ASSERT_NE(harness.converter(), nullptr);
    EXPECT_STREQ(harness.converter()->decoderName(), GetParam().expectedDecoder);
    drain(harness);
    const auto reference = test::referenceDecode(path);
    if (f.isChained)
        return;                         // compared part by part below
    ASSERT_GT(reference.size(), 8820u); // at least 0.1 s
    const auto match = test::comparePcm(reference, harness.pcm);
    EXPECT_GT(match.correlation, 0.99) << "lag " << match.lagFrames;
    const double rate = harness.format.mSampleRate > 0 ? harness.format.mSampleRate : 44100.0;
    const double slack = 2.0 * f.codecFrames * 44100.0 / rate + 64;
    EXPECT_NEAR(static_cast<double>(harness.pcm.size() / 2), static_cast<double>(reference.size() / 2),
                slack);
}

INSTANTIATE_TEST_SUITE_P(All, FixtureDecode, ::testing::ValuesIn(decodeCases()), decodeCaseName);

// The two MPEG audio decoders give the same frames: same length, same alignment, and samples
// that differ by rounding only.
TEST(MpegDecoders, AgreeSampleForSample) {
    for (const Fixture& f : kFixtures) {
        if (!isMpeg(f))
            continue;
        const auto bytes = test::readFileBytes(test::fixturePath(f.file));
        double rate = 0;
        auto decode = [&](const char* decoder) {
            const ScopedMpegDecoder choice(decoder);
            test::DecodeHarness harness(f.hint);
            EXPECT_EQ(harness.feed(bytes, 4096), kAudioOK) << f.file;
            drain(harness);
            rate = harness.format.mSampleRate;
            return harness.pcm;
        };
        const auto ours = decode("mpg123");
        const auto theirs = decode("libavcodec");
        ASSERT_GT(ours.size(), 8820u) << f.file;
        // Other rates go through our resampler, not libavcodec's: only the alignment is compared.
        const bool resampled = rate != 44100.0;
        const auto match = test::comparePcm(theirs, ours, 64);
        EXPECT_EQ(match.lagFrames, 0) << f.file;
        EXPECT_GT(match.correlation, resampled ? 0.999 : 0.99999) << f.file;
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(theirs.size()),
                    resampled ? 8.0 : 0.0)
            << f.file;
        if (resampled)
            continue;
        int largest = 0;
        for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
            largest = std::max(largest, std::abs(ours[i] - theirs[i]));
        EXPECT_LE(largest, 2) << f.file;
    }
}

// The MP4, FLAC and Ogg fixtures, for the chunking test.
class CompressedContainer : public ::testing::TestWithParam<Fixture> {};
INSTANTIATE_TEST_SUITE_P(Ours, CompressedContainer,
                         ::testing::ValuesIn(std::begin(kFixtures) + 20, std::end(kFixtures)), caseName);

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
TEST_P(CompressedContainer, ChunkingDoesNotChangeEventsOrPackets) {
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

// Fills of odd sizes (one frame, primes, a thousand) give exactly the PCM of large fills.
TEST_P(CompressedContainer, OddFillSizesGiveTheSamePcm) {
    const Fixture& f = GetParam();
    const auto bytes = test::readFileBytes(test::fixturePath(f.file));
    test::DecodeHarness large(f.hint, 1u << 16);
    ASSERT_EQ(large.feed(bytes), kAudioOK);
    test::DecodeHarness odd(f.hint);
    odd.fillPattern = {1, 1000, 997, 13, 4099, 2};
    ASSERT_EQ(odd.feed(bytes, 5003), kAudioOK);
    EXPECT_GT(large.pcm.size(), 8820u);
    EXPECT_EQ(odd.pcm, large.pcm);
}

} // namespace
} // namespace ondabar::audio
