// The converter on its own: linear PCM layouts, decoders fed without a parser, fill sizes, the
// input procedure's status, reset, corrupt packets, bad formats and cookie shapes.

#include "DecodeHarness.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/ConverterCookies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>

namespace ondabar::audio {
namespace {

using test::comparePcm;

// Input procedure over one buffer: gives `chunkBytes` at a time, then returns `endStatus`.
struct ChunkSource {
    // Not owned: chunkInput hands out pointers straight into this memory, so it must outlive the
    // fills that read from it.
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Bytes handed out so far. It only grows, so an exhausted source stays exhausted until a new
    // one is built.
    size_t pos = 0;
    size_t chunkBytes = 0;
    // Any non-zero value means "no more for now" and comes back from the fill as its status. Zero
    // stands for the end of the stream, which also drains what the converter still holds.
    AudioStatus endStatus = 100;
    uint32_t calls = 0;
};

// `user` must point to a ChunkSource. Each call offers the next slice of its bytes without copying
// them, and without regard to where encoded frames begin or end.
AudioStatus chunkInput(AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                       AudioStreamPacketDescription** outDescriptions, void* user) {
    auto& src = *static_cast<ChunkSource*>(user);
    ++src.calls;
    if (src.pos >= src.size)
        return src.endStatus;
    // The last slice is cut to what is left. With 40028 bytes and chunks of 3988, ten full slices
    // cover 39880 bytes and the eleventh has 148.
    const size_t n = std::min(src.chunkBytes, src.size - src.pos);
    ioData->mNumberBuffers = 1;
    // mData is a mutable pointer, hence the cast. The tests compare against the same input
    // afterwards, so nothing may write through it.
    ioData->mBuffers[0].mData = const_cast<uint8_t*>(src.data + src.pos);
    ioData->mBuffers[0].mDataByteSize = static_cast<uint32_t>(n);
    *ioPackets = static_cast<uint32_t>(n); // a count; frames for PCM, ignored by the frame sync
    // A null description array marks the bytes as undescribed, so for MP3 and ADTS the converter
    // has to find the frame borders itself.
    if (outDescriptions)
        *outDescriptions = nullptr;
    src.pos += n;
    return 0;
}

// Runs the converter until the source gives its end status (0: the end of the stream, which
// drains the converter); returns all frames.
std::vector<int16_t> convertAll(AudioConverter& converter, ChunkSource& src,
                                const std::vector<uint32_t>& fills, AudioStatus* lastStatus = nullptr) {
    // `fills` is used in rotation, so a run longer than the list starts over at its first entry.
    // It must not be empty, because its size is the divisor.
    std::vector<int16_t> out;
    std::vector<int16_t> buffer;
    for (size_t i = 0;; ++i) {
        uint32_t frames = fills[i % fills.size()];
        buffer.assign(frames * 2u, 0);
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        // Canonical output is interleaved stereo with 16-bit samples: two channels, and 4 bytes
        // for each frame.
        list.mBuffers[0] = {2, frames * 4, buffer.data()};
        // `frames` is both the request and the result, so the request has to be saved before the
        // call to recognise a short fill.
        const uint32_t asked = frames;
        const AudioStatus s = converter.fillComplexBuffer(chunkInput, &src, &frames, &list, nullptr);
        // This comes before the status check because a fill may end with a status and still
        // deliver frames. Checking first would lose that last partial fill.
        out.insert(out.end(), buffer.begin(), buffer.begin() + frames * 2);
        // A status ends the run; so does the end of the stream (status 0 and a short fill).
        if (s != kAudioOK || frames < asked) {
            if (lastStatus)
                *lastStatus = s;
            return out;
        }
    }
}

// `bits` counts the significant bits and `bytesPerSample` the space they sit in. The two differ
// for padded layouts: 24 bits in 4 bytes gives a stereo frame of 8 bytes, not 6.
AudioStreamBasicDescription pcmFormat(double rate, uint32_t channels, uint32_t bits, uint32_t bytesPerSample,
                                      uint32_t flags) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kFormatLinearPCM;
    f.mFormatFlags = flags;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    f.mBytesPerFrame = channels * bytesPerSample;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    return f;
}

// A sine (left) and a slower sine (right), as doubles in [-0.5, 0.5].
double testSignal(size_t frame, uint32_t channel, double rate) {
    // Going through seconds makes the signal independent of the sample rate, so input packed at
    // 8000 Hz can be compared with a reference computed directly at 44100 Hz.
    const double t = static_cast<double>(frame) / rate;
    return 0.5 * std::sin(2 * std::numbers::pi * (channel == 0 ? 440.0 : 220.0) * t);
}

// Packs the test signal in `format`.
std::vector<uint8_t> packSignal(const AudioStreamBasicDescription& f, size_t frames) {
    // Bytes taken up by one sample, padding included. Taking it from the frame size rather than
    // from mBitsPerChannel is what makes the 20-in-24 and 24-in-32 layouts work.
    const uint32_t width = f.mBytesPerFrame / f.mChannelsPerFrame;
    const bool big = f.mFormatFlags & kFormatFlagIsBigEndian;
    std::vector<uint8_t> out(frames * f.mBytesPerFrame);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < f.mChannelsPerFrame; ++c) {
            const double v = testSignal(i, c, f.mSampleRate);
            uint64_t raw = 0;
            // Floats are carried as their bit pattern in an integer, so that the byte loop below
            // can store them in either byte order just like integers.
            if (f.mFormatFlags & kFormatFlagIsFloat) {
                if (width == 4) {
                    const float x = static_cast<float>(v);
                    uint32_t b = 0;
                    std::memcpy(&b, &x, 4);
                    raw = b;
                } else {
                    std::memcpy(&raw, &v, 8);
                }
            } else {
                const uint32_t bits = f.mBitsPerChannel;
                // Scales to the integer range: at 16 bits the peak of 0.5 becomes 0.5 * 32768 =
                // 16384. The half amplitude keeps the positive peak away from the upper limit of
                // the type.
                const auto q =
                    static_cast<int64_t>(std::lround(v * static_cast<double>(int64_t{1} << (bits - 1))));
                uint64_t u = static_cast<uint64_t>(q);
                // Unsigned samples are shifted by half the range: at 8 bits silence becomes 128
                // and the peak of 0.5 becomes 64 + 128 = 192.
                if (!(f.mFormatFlags & kFormatFlagIsSignedInteger))
                    u = static_cast<uint64_t>(q + (int64_t{1} << (bits - 1)));
                // Cuts off the sign extension above the significant bits. A 20-bit -1 becomes
                // 0x0FFFFF in its 3 bytes, so the converter has to restore the sign from bit 19
                // and not from the top bit of the container.
                u &= (uint64_t{1} << bits) - 1;
                // Moves the value to the top of its container, which leaves the padding in the low
                // bits: 24 bits in 4 bytes move up by 8.
                if (f.mFormatFlags & kFormatFlagIsAlignedHigh)
                    u <<= (width * 8 - bits);
                raw = u;
            }
            // Samples are interleaved: in 24-bit stereo, frame 1 of channel 1 starts at byte 1 * 6
            // + 1 * 3 = 9.
            uint8_t* p = out.data() + i * f.mBytesPerFrame + c * width;
            // Takes the lowest byte first and places it at the front or at the back of the sample.
            // Working with shifts keeps the result independent of the byte order of the machine
            // running the test.
            for (uint32_t b = 0; b < width; ++b)
                p[big ? width - 1 - b : b] = static_cast<uint8_t>(raw >> (8 * b));
        }
    }
    return out;
}

// Computes the ideal output from the formula instead of resampling the input, so the reference
// carries no filter error of its own. The length follows the rate and is rounded down: 30000
// frames at 48000 Hz give 27562.
std::vector<int16_t> expectedCanonical(const AudioStreamBasicDescription& f, size_t frames) {
    const size_t outFrames = static_cast<size_t>(static_cast<double>(frames) * 44100.0 / f.mSampleRate);
    std::vector<int16_t> out(outFrames * 2);
    for (size_t i = 0; i < outFrames; ++i) {
        const double v0 = testSignal(i, 0, 44100.0);
        // Mono input is expected on both output sides at full level.
        const double v1 = f.mChannelsPerFrame == 1 ? v0 : testSignal(i, 1, 44100.0);
        out[2 * i] = static_cast<int16_t>(std::lround(v0 * 32767));
        out[2 * i + 1] = static_cast<int16_t>(std::lround(v1 * 32767));
    }
    return out;
}

constexpr uint32_t kS = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;

struct PcmCase {
    // Becomes part of the test's name, so it has to be unique in the list and may hold only
    // letters, digits and underscores.
    const char* name;
    AudioStreamBasicDescription format;
};

class LinearPcmTest : public ::testing::TestWithParam<PcmCase> {};

TEST_P(LinearPcmTest, ConvertsToCanonicalPcm) {
    const auto& f = GetParam().format;
    // Not a multiple of the 4093-frame input chunk, so the source ends on a short piece.
    constexpr size_t kFrames = 30000;
    const auto input = packSignal(f, kFrames);
    std::unique_ptr<AudioConverter> converter;
    ASSERT_EQ(AudioConverter::create(f, canonicalAudioStreamBasicDescription, converter), kAudioOK);
    EXPECT_STREQ(converter->decoderName(), "pcm");
    // The input ends with the end of the stream: everything the resampler holds comes out.
    ChunkSource src{input.data(), input.size(), 0, 4093 * f.mBytesPerFrame, 0};
    // The one-frame fill between larger ones makes the converter carry leftover PCM and resampler
    // state across calls.
    const auto out = convertAll(*converter, src, {1000, 1, 4093});
    const auto expected = expectedCanonical(f, kFrames);
    const auto match = comparePcm(expected, out, 200);
    // Correlation instead of equality, because resampling and the change of sample width alter
    // single values. It says nothing about timing or length, which the next two checks cover.
    EXPECT_GT(match.correlation, 0.999) << GetParam().name;
    // The output has to line up with the input from the first frame: a resampler delay that leaks
    // into the output would show up here as a lag.
    EXPECT_EQ(match.lagFrames, 0) << GetParam().name;
    // The sizes count samples, so the tolerance of 4 means two stereo frames at the end.
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(expected.size()), 2.0 * 2)
        << GetParam().name;
}

// Multichannel PCM is mixed down: centre and surrounds join both sides, LFE is left out, and a
// full-scale signal on every channel does not clip.
TEST(AudioConverter, MixesMultichannelPcmDownWithoutClipping) {
    struct Case {
        uint32_t channels;
        std::vector<float> leftGains; // per input channel, before scaling
    };
    // One over the square root of two, the usual -3 dB weight for a channel that is shared between
    // sides or folded into one.
    const float c = 0.70710678f;
    const Case cases[] = {
        {3, {1, 0, 0}},                // L R LFE
        {6, {1, 0, c, 0, c, 0}},       // 5.1
        {8, {1, 0, c, 0, c, 0, c, 0}}, // 7.1
    };
    for (const Case& k : cases) {
        // The input already has the output's rate, so no resampler is involved and the first
        // output sample can be checked on its own.
        const auto f = pcmFormat(44100, k.channels, 16, 2, kS);
        // Channel i carries the constant (i + 1) / 16.
        constexpr size_t kFrames = 64;
        // Constant channels make every frame alike. Channel i holds 2048 * (i + 1), at most 16384
        // for the eighth, and the different levels reveal which channels entered the mix.
        std::vector<int16_t> input(kFrames * k.channels);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = static_cast<int16_t>(2048 * (i % k.channels + 1));
        std::unique_ptr<AudioConverter> converter;
        ASSERT_EQ(AudioConverter::create(f, canonicalAudioStreamBasicDescription, converter), kAudioOK);
        ChunkSource src{reinterpret_cast<const uint8_t*>(input.data()), input.size() * 2, 0, input.size() * 2,
                        100};
        const auto out = convertAll(*converter, src, {kFrames});
        ASSERT_EQ(out.size(), kFrames * 2) << k.channels;
        float sum = 0;
        float expected = 0;
        for (uint32_t i = 0; i < k.channels; ++i) {
            sum += k.leftGains[i];
            expected += k.leftGains[i] * static_cast<float>(i + 1) / 16.0f;
        }
        // Gains are scaled down only when they add up to more than 1. For 5.1 the sum is 2.414 and
        // the weighted input 0.416, which gives about 0.172; the three-channel case has a sum of 1
        // and stays at 1/16.
        expected = sum > 1 ? expected / sum : expected;
        // Allows two 16-bit steps for rounding.
        EXPECT_NEAR(out[0] / 32768.0, expected, 1.0 / 16384) << k.channels;

        // Every channel at full scale: the mix reaches full scale at most.
        std::vector<int16_t> loud(kFrames * k.channels, 32767);
        ChunkSource loudSrc{reinterpret_cast<const uint8_t*>(loud.data()), loud.size() * 2, 0,
                            loud.size() * 2, 100};
        // The same converter goes on after the first source ended with 100, since that status does
        // not finish the stream.
        const auto mixed = convertAll(*converter, loudSrc, {kFrames});
        ASSERT_EQ(mixed.size(), kFrames * 2);
        // With normalised gains, equal channels must come out at their own level, so one step of
        // rounding is all that is allowed. A sum that wrapped around would be negative, and one
        // scaled too far would be too quiet.
        EXPECT_GE(mixed[0], 32766) << k.channels;
        EXPECT_GE(mixed[1], 32766) << k.channels;
    }
}

// Together the rates make the resampler go up (8000 and 22050 Hz) and down (48000 and 96000 Hz),
// while the 44100 Hz entries test the sample layouts without it.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LinearPcmTest,
    ::testing::Values(
        PcmCase{"s16le_stereo", pcmFormat(44100, 2, 16, 2, kS)},
        PcmCase{"s16le_mono", pcmFormat(44100, 1, 16, 2, kS)},
        PcmCase{"s16be_stereo_48k", pcmFormat(48000, 2, 16, 2, kS | kFormatFlagIsBigEndian)},
        PcmCase{"s24le_stereo", pcmFormat(44100, 2, 24, 3, kS)},
        PcmCase{"s24be_mono_22k", pcmFormat(22050, 1, 24, 3, kS | kFormatFlagIsBigEndian)},
        PcmCase{"s32le_stereo", pcmFormat(44100, 2, 32, 4, kS)},
        PcmCase{"s24_in_32_high", pcmFormat(44100, 2, 24, 4, kS | kFormatFlagIsAlignedHigh)},
        PcmCase{"s20_in_24_low", pcmFormat(44100, 2, 20, 3, kS)},
        PcmCase{"u8_mono_8k", pcmFormat(8000, 1, 8, 1, kFormatFlagIsPacked)},
        PcmCase{"s8_stereo", pcmFormat(44100, 2, 8, 1, kS)},
        PcmCase{"f32le_stereo_96k", pcmFormat(96000, 2, 32, 4, kFormatFlagIsFloat | kFormatFlagIsPacked)},
        PcmCase{"f32be_stereo", pcmFormat(44100, 2, 32, 4,
                                          kFormatFlagIsFloat | kFormatFlagIsPacked | kFormatFlagIsBigEndian)},
        PcmCase{"f64le_mono", pcmFormat(44100, 1, 64, 8, kFormatFlagIsFloat | kFormatFlagIsPacked)}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Source and output format are the same here, so no rounding is excused. Input comes in pieces of
// 997 frames and the fills have other sizes, so the borders rarely meet; a frame dropped or
// repeated at one of them breaks the comparison.
TEST(AudioConverter, IdentityPcmIsBitExactAcrossOddFills) {
    const auto f = pcmFormat(44100, 2, 16, 2, kS);
    const auto input = packSignal(f, 10007);
    std::unique_ptr<AudioConverter> converter;
    ASSERT_EQ(AudioConverter::create(f, canonicalAudioStreamBasicDescription, converter), kAudioOK);
    ChunkSource src{input.data(), input.size(), 0, 997 * 4, 100};
    const auto out = convertAll(*converter, src, {1, 1000, 7, 13, 4099});
    // Samples times two bytes against input bytes. It has to be an ASSERT, because the comparison
    // below reads input.size() bytes from `out`.
    ASSERT_EQ(out.size() * 2, input.size());
    EXPECT_EQ(std::memcmp(out.data(), input.data(), input.size()), 0);
}

struct BadFormatCase {
    const char* name;
    AudioStreamBasicDescription source;
    AudioStreamBasicDescription destination;
    AudioStatus status;
};

// Leaves the packet and frame sizes at zero, as for a compressed format whose layout is known only
// from the stream.
AudioStreamBasicDescription withId(uint32_t id, double rate = 44100, uint32_t channels = 2) {
    AudioStreamBasicDescription f{};
    f.mFormatID = id;
    f.mSampleRate = rate;
    f.mChannelsPerFrame = channels;
    return f;
}

TEST(AudioConverter, RefusesBadFormats) {
    const auto canonical = canonicalAudioStreamBasicDescription;
    auto mono = canonical;
    mono.mChannelsPerFrame = 1;
    // The sizes are changed along with the channel count, so that the mono format is consistent in
    // itself and is refused for being mono.
    mono.mBytesPerFrame = mono.mBytesPerPacket = 2;
    auto nonInterleaved = pcmFormat(44100, 2, 16, 2, kS | kFormatFlagIsNonInterleaved);
    auto nineChannels = pcmFormat(44100, 9, 16, 2, kS);
    auto zeroRate = pcmFormat(0, 2, 16, 2, kS);
    // The description is consistent, 5 bytes for 40 bits; only the sample width is unsupported.
    auto oddWidth = pcmFormat(44100, 2, 40, 5, kS);
    // NaN makes every ordered comparison false, so a check such as `rate <= 0` alone would let it
    // through.
    auto nanRate = withId(kFormatMPEGLayer3, std::nan(""));
    const BadFormatCase cases[] = {
        {"output not canonical", withId(kFormatMPEGLayer3), mono, kConverterOutputNotSupportedStatus},
        {"unknown format id", withId(fourCC("zzzz")), canonical, kConverterFormatNotSupportedStatus},
        {"non-interleaved pcm", nonInterleaved, canonical, kConverterFormatNotSupportedStatus},
        {"nine channels", nineChannels, canonical, kConverterFormatNotSupportedStatus},
        {"zero rate pcm", zeroRate, canonical, kConverterFormatNotSupportedStatus},
        {"40-bit samples", oddWidth, canonical, kConverterFormatNotSupportedStatus},
        {"nan rate", nanRate, canonical, kConverterFormatNotSupportedStatus},
    };
    for (const auto& c : cases) {
        std::unique_ptr<AudioConverter> converter;
        EXPECT_EQ(AudioConverter::create(c.source, c.destination, converter), c.status) << c.name;
        // A refused format must leave no half-built converter behind.
        EXPECT_EQ(converter, nullptr) << c.name;
    }
    // The compressed formats must be accepted from the id, rate and channel count alone, without a
    // cookie.
    for (uint32_t id :
         {kFormatMPEGLayer1, kFormatMPEGLayer2, kFormatMPEGLayer3, kFormatMPEG4AAC, kFormatMPEG4AAC_HE,
          kFormatMPEG4AAC_HEv2, kFormatAC3, kFormatALAC, kFormatFLAC, kFormatOpus, kFormatVorbis}) {
        std::unique_ptr<AudioConverter> converter;
        EXPECT_EQ(AudioConverter::create(withId(id), canonical, converter), kAudioOK) << id;
    }
}

TEST(AudioConverter, RefusesBadFillArguments) {
    std::unique_ptr<AudioConverter> converter;
    ASSERT_EQ(AudioConverter::create(pcmFormat(44100, 2, 16, 2, kS), canonicalAudioStreamBasicDescription,
                                     converter),
              kAudioOK);
    ChunkSource src;
    uint32_t frames = 10;
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    // The size is right for ten frames (10 * 4 = 40 bytes), so the missing data pointer is the
    // only thing to object to.
    list.mBuffers[0] = {2, 40, nullptr};
    EXPECT_EQ(converter->fillComplexBuffer(chunkInput, &src, &frames, &list, nullptr),
              kConverterBadArgumentStatus);
    // The count is cleared on refusal too, so a caller that looks only at `frames` does not read
    // samples that were never written.
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(converter->fillComplexBuffer(nullptr, &src, &frames, &list, nullptr),
              kConverterBadArgumentStatus);
}

// A few seconds of MP3 and ADTS made by the ffmpeg tool, fed without packet descriptions: the
// converter finds the frames itself. Every case runs with both MPEG audio decoders.
class EncodedInputTest : public ::testing::TestWithParam<MpegAudioDecoder> {
protected:
    // Passes a sample rate of 0, so the real rate has to come from the encoded stream. That lets
    // the same helper serve the 22050, 44100 and 48000 Hz files.
    AudioStatus make(uint32_t formatId, std::unique_ptr<AudioConverter>& converter) {
        const AudioStatus status =
            AudioConverter::create(withId(formatId, 0, 2), canonicalAudioStreamBasicDescription, converter,
                                   ConverterOptions{GetParam()});
        // The option selects only the MPEG audio decoder. Checking the name makes sure that the
        // parameter took effect; otherwise both parameter values could run the same decoder and
        // still pass.
        if (status == kAudioOK && formatId == kFormatMPEGLayer3) {
            EXPECT_STREQ(converter->decoderName(),
                         GetParam() == MpegAudioDecoder::Mpg123 ? "mpg123" : "libavcodec");
        }
        return status;
    }
    void SetUp() override {
        if (!test::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        // The process id keeps test processes running in parallel out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("ondabar-conv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up cannot fail the
        // test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Writes three seconds of a 440 Hz stereo tone into dir_ and returns the path. `args` goes to
    // the shell unquoted so that it splits into separate options, while the path is in single
    // quotes, so `name` must not contain one. A failed run is recorded, but the path is returned
    // all the same.
    std::string encode(const char* name, const char* args) {
        const std::string path = (dir_ / name).string();
        const std::string cmd =
            std::string("ffmpeg -v error -nostdin -y -f lavfi -i 'sine=f=440:d=3,aformat=cl=stereo' ") +
            args + " '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return path;
    }
    std::filesystem::path dir_;
};

TEST_P(EncodedInputTest, OddFillsAndChunksGiveTheSamePcmAsOneLargeFill) {
    for (const auto& [name, args, formatId] :
         {std::tuple{"a.mp3", "-c:a libmp3lame -b:a 128k -ar 44100", kFormatMPEGLayer3},
          std::tuple{"a48.mp3", "-c:a libmp3lame -b:a 128k -ar 48000", kFormatMPEGLayer3},
          std::tuple{"a22.mp3", "-c:a libmp3lame -b:a 64k -ar 22050", kFormatMPEGLayer3},
          std::tuple{"a.aac", "-c:a aac -b:a 96k -ar 48000 -f adts", kFormatMPEG4AAC}}) {
        if (formatId != kFormatMPEGLayer3 && GetParam() != MpegAudioDecoder::Mpg123)
            continue; // not an MPEG audio case: once is enough
        const auto bytes = test::readFileBytes(encode(name, args));
        ASSERT_FALSE(bytes.empty());
        // Each run builds its own converter, so no decoder state passes from one chunking to the
        // next.
        auto run = [&](size_t chunk, std::vector<uint32_t> fills) {
            std::unique_ptr<AudioConverter> converter;
            EXPECT_EQ(make(formatId, converter), kAudioOK);
            ChunkSource src{bytes.data(), bytes.size(), 0, chunk, 0};
            // endStatus 0 with no data: the end of the stream, which drains the decoder.
            std::vector<int16_t> out;
            std::vector<int16_t> buffer;
            // The limit is there so that a converter which never gives a short fill fails the test
            // instead of hanging it.
            for (size_t i = 0; i < 100000; ++i) {
                uint32_t frames = fills[i % fills.size()];
                buffer.assign(frames * 2u, 0);
                AudioBufferList list{};
                list.mNumberBuffers = 1;
                list.mBuffers[0] = {2, frames * 4, buffer.data()};
                const uint32_t asked = frames;
                EXPECT_EQ(converter->fillComplexBuffer(chunkInput, &src, &frames, &list, nullptr), kAudioOK);
                out.insert(out.end(), buffer.begin(), buffer.begin() + frames * 2);
                if (frames < asked)
                    break;
            }
            return out;
        };
        // One fill of 1048576 frames is more than 20 seconds at 44.1 kHz, so the three-second file
        // fits into the first call.
        const auto whole = run(bytes.size(), {1u << 20});
        // Chunks of 1009 bytes cut through frames and headers, and the uneven fills keep leaving
        // decoded PCM over for the next call.
        const auto odd = run(1009, {1, 1000, 7, 4093, 13});
        // 176400 samples are two seconds of stereo, which leaves room for what an encoder or
        // decoder trims from the three.
        EXPECT_GT(whole.size(), 44100u * 2 * 2) << name;
        // Bit-exact, because both runs decode the same bytes with the same decoder; only the
        // borders between the calls differ.
        EXPECT_EQ(whole, odd) << name;
        // The comparison above cannot see an error that both runs share, so the PCM is also held
        // against an independent decode of the file.
        const auto match = comparePcm(test::referenceDecode(dir_ / name), whole);
        EXPECT_GT(match.correlation, 0.99) << name;
    }
}

TEST_P(EncodedInputTest, StatusFromTheProcedureEndsTheFillAndKeepsState) {
    const auto bytes = test::readFileBytes(encode("b.mp3", "-c:a libmp3lame -b:a 128k"));
    std::unique_ptr<AudioConverter> reference;
    ASSERT_EQ(make(kFormatMPEGLayer3, reference), kAudioOK);
    // Ends with 100 as well, so the reference is not drained either and the two runs stay
    // comparable.
    ChunkSource all{bytes.data(), bytes.size(), 0, bytes.size(), 100};
    const auto expected = convertAll(*reference, all, {1u << 20});

    // The same bytes, offered 700 at a time, each piece followed by 100 as the player does.
    std::unique_ptr<AudioConverter> converter;
    ASSERT_EQ(make(kFormatMPEGLayer3, converter), kAudioOK);
    std::vector<int16_t> out;
    for (size_t pos = 0; pos < bytes.size(); pos += 700) {
        // At 128 kbit/s and 44.1 kHz an MP3 frame is 417 or 418 bytes, so pieces of 700 keep
        // ending inside a frame. The converter has to hold on to that fragment although the fill
        // has returned a status.
        ChunkSource piece{bytes.data() + pos, std::min<size_t>(700, bytes.size() - pos), 0, 700, 100};
        AudioStatus last = 0;
        const auto part = convertAll(*converter, piece, {333}, &last);
        EXPECT_EQ(last, 100);
        out.insert(out.end(), part.begin(), part.end());
    }
    // The last frame may still sit in the frame sync; everything before it is identical.
    ASSERT_GE(out.size() + 1152 * 2, expected.size());
    // Compares only the part that both have. Any frame lost or decoded twice at a border between
    // pieces would shift the rest and show up here.
    const size_t n = std::min(out.size(), expected.size());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, expected.begin()));
}

TEST_P(EncodedInputTest, ResetDropsHeldOverPcmAndCorruptPacketsAreSkipped) {
    const auto bytes =
        test::readFileBytes(encode("c.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0"));
    std::unique_ptr<AudioConverter> converter;
    ASSERT_EQ(make(kFormatMPEGLayer3, converter), kAudioOK);
    // A small fill leaves most of the decoded input held over; reset forgets it.
    ChunkSource src{bytes.data(), bytes.size(), 0, bytes.size(), 100};
    // Room for 100 stereo frames, far less than the three seconds the source hands over in its
    // single piece.
    std::vector<int16_t> buffer(200);
    uint32_t frames = 100;
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {2, 400, buffer.data()};
    EXPECT_EQ(converter->fillComplexBuffer(chunkInput, &src, &frames, &list, nullptr), kAudioOK);
    EXPECT_EQ(frames, 100u);
    converter->reset();
    frames = 100;
    // Set again so that the second request does not depend on what the first fill left in the
    // list.
    list.mBuffers[0].mDataByteSize = 400;
    // The source is used up, so any frame returned now could only come from PCM or encoded bytes
    // that survived the reset. Status 100 with zero frames shows that none did.
    EXPECT_EQ(converter->fillComplexBuffer(chunkInput, &src, &frames, &list, nullptr), 100);
    EXPECT_EQ(frames, 0u);

    // Described packets of garbage between good ones: skipped, decoding goes on.
    std::vector<uint8_t> packets(bytes.begin(), bytes.end());
    // A description holds the start offset in the buffer, a frame count that stays 0 here, and the
    // size in bytes. The first one covers half of the file, many MP3 frames in one packet.
    std::vector<AudioStreamPacketDescription> descriptions = {
        {0, 0, static_cast<uint32_t>(packets.size() / 2)}};
    const size_t garbageAt = packets.size();
    // The step of 37 runs through all 256 byte values before it repeats. The byte after 0xFF is
    // 0x24, so the pattern holds no MPEG sync word and cannot pass for a frame.
    for (int i = 0; i < 500; ++i)
        packets.push_back(static_cast<uint8_t>(i * 37 + 11));
    descriptions.push_back({static_cast<int64_t>(garbageAt), 0, 500});
    // A packet of one byte is too short even for a frame header.
    descriptions.push_back({static_cast<int64_t>(packets.size() / 3), 0, 1});
    // Begins 10 bytes before the end of the buffer and claims 1000, so a reader that trusted the
    // size would run 990 bytes past it.
    descriptions.push_back({static_cast<int64_t>(packets.size()) - 10, 0, 1000}); // out of bounds
    descriptions.push_back(
        {static_cast<int64_t>(packets.size() / 2), 0, static_cast<uint32_t>(bytes.size() / 2)});
    // Clears what the exhausted fill left behind, so the described packets start from a fresh
    // decoder.
    converter->reset();
    struct Described {
        std::vector<uint8_t>* bytes;
        std::vector<AudioStreamPacketDescription>* descriptions;
        bool done;
    } described{&packets, &descriptions, false};
    // Captures nothing, so that it converts to the plain function pointer the converter takes; its
    // state travels through `user`. All packets are offered in one call, and the next call gives
    // 100.
    auto proc = [](AudioConverter*, uint32_t* ioPackets, AudioBufferList* ioData,
                   AudioStreamPacketDescription** outDescriptions, void* user) -> AudioStatus {
        auto& d = *static_cast<Described*>(user);
        if (d.done)
            return 100;
        ioData->mBuffers[0].mData = d.bytes->data();
        ioData->mBuffers[0].mDataByteSize = static_cast<uint32_t>(d.bytes->size());
        *ioPackets = static_cast<uint32_t>(d.descriptions->size());
        *outDescriptions = d.descriptions->data();
        d.done = true;
        return 0;
    };
    // Room for 524288 frames, nearly 12 seconds, so the fill must end through the procedure's 100
    // and not because the buffer is full.
    std::vector<int16_t> big(1 << 20);
    frames = static_cast<uint32_t>(big.size() / 2);
    list.mBuffers[0] = {2, frames * 4, big.data()};
    EXPECT_EQ(converter->fillComplexBuffer(proc, &described, &frames, &list, nullptr), 100);
    EXPECT_GT(frames, 44100u); // most of three seconds; a whole packet of MP3 frames decodes
    // Only a lower bound, which leaves the exact count of refused packets to each decoder.
    EXPECT_GE(converter->skippedPacketCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Decoders, EncodedInputTest,
                         ::testing::Values(MpegAudioDecoder::Mpg123, MpegAudioDecoder::Libavcodec),
                         [](const auto& param) {
                             return std::string(param.param == MpegAudioDecoder::Mpg123 ? "mpg123"
                                                                                        : "libavcodec");
                         });

TEST(ConverterCookies, AcceptsTheShapesContainersCarry) {
    const std::vector<uint8_t> asc = {0x12, 0x10};
    // ES_Descriptor with a DecoderConfigDescriptor holding the AudioSpecificConfig.
    std::vector<uint8_t> es = {0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40, 0x15, 0,    0,    0,    0,   0,
                               0,    0,    0,    0,    0,    0,    0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02};
    std::vector<uint8_t> esds = {0, 0, 0, 0x28, 'e', 's', 'd', 's', 0, 0, 0, 0};
    esds.insert(esds.end(), es.begin(), es.end());
    // The bare config, the descriptor and the boxed descriptor all have to come down to the same
    // two bytes, whatever wrapping the container used.
    EXPECT_EQ(decoderConfigFromCookie(kFormatMPEG4AAC, asc), asc);
    EXPECT_EQ(decoderConfigFromCookie(kFormatMPEG4AAC, es), asc);
    EXPECT_EQ(decoderConfigFromCookie(kFormatMPEG4AAC, esds), asc);
    EXPECT_FALSE(
        decoderConfigFromCookie(kFormatMPEG4AAC, std::vector<uint8_t>{0x03, 0x05, 0, 0, 0, 0x04, 0x7F}));

    // ALAC goes the other way: the bare 24 bytes gain a 12-byte header, which makes 36, with the
    // type after the 4-byte size.
    std::vector<uint8_t> alac(24, 0x11);
    const auto alacBox = decoderConfigFromCookie(kFormatALAC, alac);
    ASSERT_TRUE(alacBox);
    ASSERT_EQ(alacBox->size(), 36u);
    EXPECT_EQ(std::memcmp(alacBox->data() + 4, "alac", 4), 0);
    std::vector<uint8_t> wrapped = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
    wrapped.insert(wrapped.end(), alacBox->begin(), alacBox->end());
    // A leading `frma` box is skipped, so the wrapped form gives the same box as the bare cookie.
    EXPECT_EQ(decoderConfigFromCookie(kFormatALAC, wrapped), alacBox);
    EXPECT_FALSE(decoderConfigFromCookie(kFormatALAC, std::vector<uint8_t>(10)));

    std::vector<uint8_t> streamInfo(34, 0x22);
    // The marker and the block header take 8 bytes, and the last of them gives the block length of
    // 34. Both forms must yield just those 34 bytes.
    std::vector<uint8_t> flacHeader = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    flacHeader.insert(flacHeader.end(), streamInfo.begin(), streamInfo.end());
    EXPECT_EQ(decoderConfigFromCookie(kFormatFLAC, streamInfo), streamInfo);
    EXPECT_EQ(decoderConfigFromCookie(kFormatFLAC, flacHeader), streamInfo);
    EXPECT_FALSE(decoderConfigFromCookie(kFormatFLAC, std::vector<uint8_t>(20)));

    // Xiph lacing: the first byte is the number of packets minus one, then come the sizes of all
    // but the last. Here that is three packets of one byte each, the third taking what remains.
    EXPECT_TRUE(decoderConfigFromCookie(kFormatVorbis, std::vector<uint8_t>{2, 1, 1, 'a', 'b', 'c'}));
    // A lacing byte of 255 means that the size continues in the next byte, so these sizes reach
    // far beyond the four bytes given and must be refused.
    EXPECT_FALSE(decoderConfigFromCookie(kFormatVorbis, std::vector<uint8_t>{2, 255, 255, 'a'}));
    // As long as an Opus header, but without its "OpusHead" signature, so length alone must not be
    // enough.
    EXPECT_FALSE(decoderConfigFromCookie(kFormatOpus, std::vector<uint8_t>(19, 'x')));
    // 44.1 kHz stereo LC: object type 2, index 4, channels 2.
    AudioStreamBasicDescription aac = withId(kFormatMPEG4AAC);
    // Packed as 5, 4 and 4 bits followed by three zero bits: 00010 0100 0010 000 is 0x12 0x10.
    EXPECT_EQ(aacConfigFromFormat(aac), (std::vector<uint8_t>{0x12, 0x10}));
}

} // namespace
} // namespace ondabar::audio
