// Malformed input gives an error status or a skipped region: never a crash, a hang or an
// allocation sized by what the input claims.

#include "ParserTestSupport.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace ondabar::audio::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Only the low 16 bits of v are written and higher bits are dropped unchecked, so a builder can
// pass any 32-bit field value. For 0x12345 the bytes are 45 23.
void putLE16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// The low half goes first and putLE16 writes it low byte first, so 0x11223344 becomes 44 33 22 11.
void putLE32(Bytes& b, uint32_t v) {
    putLE16(b, v & 0xFFFF);
    putLE16(b, v >> 16);
}
void putBE16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// The mirror of putLE32: the high half goes first, so 0x11223344 becomes 11 22 33 44. putBE64
// splits its value in the same way.
void putBE32(Bytes& b, uint32_t v) {
    putBE16(b, v >> 16);
    putBE16(b, v & 0xFFFF);
}
void putBE64(Bytes& b, uint64_t v) {
    putBE32(b, static_cast<uint32_t>(v >> 32));
    putBE32(b, static_cast<uint32_t>(v));
}
// Reads exactly four characters and writes no terminator, so a three-letter tag must carry its
// padding space, as "fmt " does.
void putTag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(tag[i]));
}
// The bits are copied with memcpy because reading a double through an integer pointer breaks the
// aliasing rules. Writing the integer from its high end gives the big-endian double of CAF on any
// host, and a NaN passes through as well.
void putDouble(Bytes& b, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putBE64(b, bits);
}

// The defaults agree with each other: 2 channels of 16 bits make a 4-byte block, and 400 data
// bytes make 100 frames. A case edits just the fields it is about, so the status it gets can be
// traced to them.
struct WavFields {
    uint32_t tag = 1;
    uint32_t channels = 2;
    uint32_t sampleRate = 44100;
    uint32_t bits = 16;
    uint32_t blockAlign = 4;
    uint32_t fmtBytes = 16;
    uint32_t dataBytes = 400;
    bool dataFirst = false;
};

// Without edits the layout is: format chunk at 12, its size at 16, format tag at 20, channels at
// 22, sample rate at 24, data chunk at 36 and samples at 44. The failure cases below expect some
// of these offsets, so moving a field here means changing them too.
Bytes wav(const std::function<void(WavFields&)>& edit) {
    WavFields f;
    edit(f);
    Bytes b;
    putTag(b, "RIFF");
    putLE32(b, 0xFFFFFFFF);
    putTag(b, "WAVE");
    Bytes fmt;
    putTag(fmt, "fmt ");
    // The declared size may lie, but the body written below stays 16 bytes long. That is how a
    // chunk can claim almost 4 GiB in a file of 444 bytes.
    putLE32(fmt, f.fmtBytes);
    putLE16(fmt, f.tag);
    putLE16(fmt, f.channels);
    putLE32(fmt, f.sampleRate);
    // The byte rate follows the edited fields, 44100 * 4 = 176400 by default, so a changed rate or
    // block size does not also bring in a contradicting byte rate.
    putLE32(fmt, f.sampleRate * f.blockAlign);
    putLE16(fmt, f.blockAlign);
    putLE16(fmt, f.bits);
    Bytes data;
    putTag(data, "data");
    putLE32(data, f.dataBytes);
    // The new length counts the 8 header bytes already in the vector, which leaves exactly 400
    // sample bytes after them, whatever dataBytes declares.
    data.resize(data.size() + 400, 0x11);
    if (f.dataFirst) {
        b.insert(b.end(), data.begin(), data.end());
        b.insert(b.end(), fmt.begin(), fmt.end());
    } else {
        b.insert(b.end(), fmt.begin(), fmt.end());
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

// The common chunk starts at 12 and its 18 bytes are 2 for channels, 4 for frames, 2 for bits and
// 10 for the rate, which puts the rate at 28. The SSND chunk starts at 38, so its data offset
// field is at 46.
Bytes aiff(uint32_t channels, const uint8_t (&rate)[10], uint32_t soundOffset) {
    Bytes b;
    putTag(b, "FORM");
    putBE32(b, 0);
    putTag(b, "AIFF");
    putTag(b, "COMM");
    putBE32(b, 18);
    putBE16(b, channels);
    putBE32(b, 100);
    putBE16(b, 16);
    b.insert(b.end(), rate, rate + 10);
    putTag(b, "SSND");
    // The chunk holds the two 4-byte fields that follow and 200 sample bytes, which is 100 mono
    // frames of 16 bits.
    putBE32(b, 208);
    putBE32(b, soundOffset);
    putBE32(b, 0);
    b.resize(b.size() + 200, 0x22);
    return b;
}

// AIFF stores the rate as an 80-bit extended float. The exponent 0x400B less the bias 16383 is 12,
// and the mantissa 0xFA00... is 1.953125, so the value is 1.953125 * 4096 = 8000.
constexpr uint8_t k8000Hz[10] = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kZeroHz[10] = {};

struct CafFields {
    double sampleRate = 44100;
    uint32_t formatId = kFormatLinearPCM;
    uint32_t channels = 2;
    uint32_t bits = 16;
    uint32_t bytesPerPacket = 4;
    uint32_t framesPerPacket = 1;
    // Writes whole chunks between the description and the data chunk, starting at offset 52. It
    // may stay empty, and caf() tests for that because calling an empty std::function throws.
    std::function<void(Bytes&)> extraChunks;
};

// The 8-byte file header is followed by the description: tag at 8, 64-bit size at 12, sample rate
// at 20, channels at 44. Its 32-byte body ends at 52, so the size field of a chunk added there is
// at 56.
Bytes caf(const std::function<void(CafFields&)>& edit) {
    CafFields f;
    edit(f);
    Bytes b;
    putTag(b, "caff");
    putBE16(b, 1);
    putBE16(b, 0);
    putTag(b, "desc");
    putBE64(b, 32);
    putDouble(b, f.sampleRate);
    putBE32(b, f.formatId);
    putBE32(b, 0);
    putBE32(b, f.bytesPerPacket);
    putBE32(b, f.framesPerPacket);
    putBE32(b, f.channels);
    putBE32(b, f.bits);
    if (f.extraChunks)
        f.extraChunks(b);
    putTag(b, "data");
    // Counts the 4-byte edit count written next as well as the 400 sample bytes.
    putBE64(b, 404);
    putBE32(b, 0);
    b.resize(b.size() + 400, 0x33);
    return b;
}

// The standard fixes the output of std::mt19937 for a given seed, so a failing case can be
// repeated with the same bytes.
Bytes garbage(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(size);
    for (auto& byte : b)
        byte = static_cast<uint8_t>(random());
    return b;
}

Bytes withPrefix(Bytes prefix, const Bytes& rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
}

struct BadCase {
    const char* name;
    uint32_t hint;
    // A function and not a byte vector, so inputs are built and fixtures read when the test runs,
    // not while the table is initialised.
    std::function<Bytes()> make;
    AudioStatus expected; // kAudioOK: accepted without packets (a skipped region)
};

const BadCase kBadCases[] = {
    {"Zeros", 0, [] { return Bytes(100000, 0); }, kStreamErrorUnsupportedFileType},
    {"Garbage", 0, [] { return garbage(100000, 7); }, kStreamErrorUnsupportedFileType},
    {"GarbageHintedMp3", kFileTypeMP3, [] { return garbage(100000, 8); }, kAudioOK},
    {"GarbageHintedAdts", kFileTypeADTS, [] { return garbage(100000, 9); }, kAudioOK},
    {"WavManyChannels", 0,
     [] {
         return wav([](WavFields& f) {
             f.channels = 65535;
             f.blockAlign = 65535 * 2 & 0xFFFF;
         });
     },
     kStreamErrorUnsupportedDataFormat},
    {"WavRateZero", 0, [] { return wav([](WavFields& f) { f.sampleRate = 0; }); },
     kStreamErrorUnsupportedDataFormat},
    {"WavOddBits", 0, [] { return wav([](WavFields& f) { f.bits = 12; }); },
     kStreamErrorUnsupportedDataFormat},
    {"WavBlockAlignMismatch", 0, [] { return wav([](WavFields& f) { f.blockAlign = 3; }); },
     kStreamErrorUnsupportedDataFormat},
    {"WavCompressedTag", 0, [] { return wav([](WavFields& f) { f.tag = 0x55; }); },
     kStreamErrorUnsupportedDataFormat},
    {"WavFormatChunk4GiB", 0, [] { return wav([](WavFields& f) { f.fmtBytes = 0xFFFFFFF0; }); },
     kStreamErrorInvalidFile},
    {"WavDataBeforeFormat", 0, [] { return wav([](WavFields& f) { f.dataFirst = true; }); },
     kStreamErrorInvalidFile},
    {"WavHugeUnknownChunk", 0,
     [] {
         Bytes b = wav([](WavFields&) {});
         const uint8_t chunk[] = {'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
         b.insert(b.begin() + 12, chunk, chunk + 8);
         return b;
     },
     kAudioOK},
    {"AiffRateZero", 0, [] { return aiff(1, kZeroHz, 0); }, kStreamErrorUnsupportedDataFormat},
    {"AiffManyChannels", 0, [] { return aiff(65535, k8000Hz, 0); }, kStreamErrorUnsupportedDataFormat},
    {"AiffSoundOffsetPastChunk", 0, [] { return aiff(1, k8000Hz, 0x7FFFFFFF); }, kStreamErrorInvalidFile},
    {"CafMillionChannels", 0, [] { return caf([](CafFields& f) { f.channels = 1000000; }); },
     kStreamErrorUnsupportedDataFormat},
    {"CafRateZero", 0, [] { return caf([](CafFields& f) { f.sampleRate = 0; }); },
     kStreamErrorUnsupportedDataFormat},
    {"CafRateNaN", 0, [] { return caf([](CafFields& f) { f.sampleRate = std::nan(""); }); },
     kStreamErrorUnsupportedDataFormat},
    {"CafAacWithoutPacketTable", 0,
     [] {
         return caf([](CafFields& f) {
             f.formatId = kFormatMPEG4AAC;
             f.bits = 0;
             f.bytesPerPacket = 0;
             f.framesPerPacket = 1024;
         });
     },
     kStreamErrorUnsupportedDataFormat},
    {"CafPacketTableClaimsTooMany", 0,
     [] {
         return caf([](CafFields& f) {
             f.formatId = kFormatMPEG4AAC;
             f.bits = 0;
             f.bytesPerPacket = 0;
             f.framesPerPacket = 1024;
             f.extraChunks = [](Bytes& b) {
                 putTag(b, "pakt");
                 putBE64(b, 28);
                 putBE64(b, uint64_t{1} << 62);
                 putBE64(b, 0);
                 putBE64(b, 0);
                 putBE32(b, 0x05060708);
             };
         });
     },
     kStreamErrorInvalidFile},
    // Packets of fixed size and duration: the table's count times the frames per packet is more
    // frames than 64 bits hold.
    {"CafPacketTableFramesPast64Bits", 0,
     [] {
         return caf([](CafFields& f) {
             f.formatId = kFormatMPEG4AAC;
             f.bits = 0;
             f.bytesPerPacket = 4;
             f.framesPerPacket = 0xFFFFFFFF;
             f.extraChunks = [](Bytes& b) {
                 putTag(b, "pakt");
                 putBE64(b, 24);
                 putBE64(b, uint64_t{1} << 40);
                 putBE64(b, 0);
                 putBE64(b, 0);
             };
         });
     },
     kStreamErrorInvalidFile},
    {"CafCookieOfATerabyte", 0,
     [] {
         return caf([](CafFields& f) {
             f.extraChunks = [](Bytes& b) {
                 putTag(b, "kuki");
                 putBE64(b, uint64_t{1} << 40);
             };
         });
     },
     kStreamErrorUnsupportedDataFormat},
    {"CafNegativeChunkSize", 0,
     [] {
         return caf([](CafFields& f) {
             f.extraChunks = [](Bytes& b) {
                 putTag(b, "free");
                 putBE64(b, static_cast<uint64_t>(-5));
             };
         });
     },
     kStreamErrorInvalidFile},
    {"CafHugeUnknownChunk", 0,
     [] {
         return caf([](CafFields& f) {
             f.extraChunks = [](Bytes& b) {
                 putTag(b, "free");
                 putBE64(b, uint64_t{1} << 62);
             };
         });
     },
     kAudioOK},
    {"Id3LargerThanTheFile", 0,
     [] {
         return withPrefix({'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F},
                           readFixture("mp3-cbr-noxing.mp3"));
     },
     kAudioOK},
    {"Mp3FreeFormatFrames", kFileTypeMP3,
     [] {
         Bytes b;
         for (int i = 0; i < 2000; ++i) {
             const uint8_t frame[] = {0xFF, 0xFB, 0x00, 0x00, 0, 0, 0, 0};
             b.insert(b.end(), frame, frame + 8);
         }
         return b;
     },
     kAudioOK},
    {"AdtsShortFrames", kFileTypeADTS,
     [] {
         Bytes b;
         for (int i = 0; i < 2000; ++i) {
             const uint8_t frame[] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}; // length 0
             b.insert(b.end(), frame, frame + 7);
         }
         return b;
     },
     kAudioOK},
};

class BadInputTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInputTest, FailsOrSkipsWithoutPackets) {
    const BadCase& c = GetParam();
    const Bytes bytes = c.make();
    // One byte at a time splits every multi-byte field across calls, and 777 makes the cuts fall
    // at changing places. The status must not depend on either.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{777}}) {
        StreamRecorder recorder(c.hint);
        EXPECT_EQ(recorder.feed(bytes, chunk), c.expected) << "chunk " << chunk;
        EXPECT_TRUE(recorder.packets.empty()) << "chunk " << chunk;
        // An error sticks: later bytes get the same answer.
        const uint8_t more[4] = {};
        // For the cases that expect kAudioOK this checks the other side: the skipped region still
        // accepts bytes.
        EXPECT_EQ(recorder.stream->parseBytes(sizeof more, more, 0), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A failure names its parser, the reason and the stream offset of the byte concerned, whatever
// the chunking, and is logged once: later bytes get the same status without another line.
struct FailureCase {
    const char* name;
    std::function<Bytes()> make;
    AudioStatus status;
    // Compared as text with the reported name and also searched for in the log line, directly
    // before the reason.
    const char* parser;
    int64_t byteOffset;
};

// The fixture with its sample size table claiming more entries than it holds; `countAt` is set to
// the offset of that count.
Bytes mp4WithBrokenSampleSizes(int64_t* countAt) {
    Bytes b = readFixture("m4a-aac-moov-first.m4a");
    // Copied to a string to use its substring search. The first match in the raw bytes is taken,
    // without walking the boxes.
    const std::string text(b.begin(), b.end());
    const size_t tag = text.find("stsz");
    if (tag == std::string::npos)
        return {};
    // Version and flags (4), the constant size (4), then the count.
    const size_t count = tag + 4 + 8;
    // The count is big-endian, so this one byte is its highest and the result is at least
    // 0x7F000000, over two thousand million entries. If the tag is missing, the function has
    // returned earlier and left countAt unset.
    b[count] = 0x7F;
    if (countAt)
        *countAt = static_cast<int64_t>(count);
    return b;
}

// The offsets follow from the layouts the builders write, counted from the start of the stream.
// For WavRateZero that is 12 for the RIFF header, 8 for the chunk header and 4 for tag and
// channels, which makes 24.
const FailureCase kFailureCases[] = {
    // The size field of the format chunk (after "RIFF" size "WAVE" and the chunk's tag).
    {"WavFormatChunk4GiB", [] { return wav([](WavFields& f) { f.fmtBytes = 0xFFFFFFF0; }); },
     kStreamErrorInvalidFile, "wav", 16},
    {"WavDataBeforeFormat", [] { return wav([](WavFields& f) { f.dataFirst = true; }); },
     kStreamErrorInvalidFile, "wav", 12},
    {"WavRateZero", [] { return wav([](WavFields& f) { f.sampleRate = 0; }); },
     kStreamErrorUnsupportedDataFormat, "wav", 24},
    // The sample rate in the common chunk; the sound data offset in the SSND chunk.
    {"AiffRateZero", [] { return aiff(1, kZeroHz, 0); }, kStreamErrorUnsupportedDataFormat, "aiff", 28},
    {"AiffSoundOffsetPastChunk", [] { return aiff(1, k8000Hz, 0x7FFFFFFF); }, kStreamErrorInvalidFile, "aiff",
     46},
    // The channel count in the description; the size of the chunk after it.
    {"CafMillionChannels", [] { return caf([](CafFields& f) { f.channels = 1000000; }); },
     kStreamErrorUnsupportedDataFormat, "caf", 44},
    {"CafNegativeChunkSize",
     [] {
         return caf([](CafFields& f) {
             f.extraChunks = [](Bytes& b) {
                 putTag(b, "free");
                 putBE64(b, static_cast<uint64_t>(-5));
             };
         });
     },
     kStreamErrorInvalidFile, "caf", 56},
    {"Mp4SampleSizesBeyondTheirBox", [] { return mp4WithBrokenSampleSizes(nullptr); },
     kStreamErrorInvalidFile, "mp4",
     [] {
         // This lambda is called on the spot, so the fixture is read while the table is
         // initialised, before any test runs. The offset stays -1 if the tag is not found.
         int64_t at = -1;
         mp4WithBrokenSampleSizes(&at);
         return at;
     }()},
    {"FlacInvalidBlockType", [] { return Bytes{'f', 'L', 'a', 'C', 0x7F, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}; },
     kStreamErrorInvalidFile, "flac", 4},
    // No format is found in the first 64 KiB: the search began after the leading tag.
    {"GarbageAfterATag",
     [] {
         // The tag has a 10-byte header that declares 20 bytes, and 20 zeros follow, so the search
         // starts at 30. The 100000 zeros after it exceed the 64 KiB that are searched.
         return withPrefix({'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20}, withPrefix(Bytes(20, 0), Bytes(100000, 0)));
     },
     kStreamErrorUnsupportedFileType, "stream", 30},
};

class ParseFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ParseFailureTest, CarriesItsPlaceAndIsLoggedOnce) {
    const FailureCase& c = GetParam();
    const Bytes bytes = c.make();
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{777}}) {
        std::vector<std::string> lines;
        // The observer sees other log lines too, so they are filtered by name. It holds lines by
        // reference and copies the text, as a string_view does not own what it points to.
        setLogObserver([&](std::string_view line) {
            if (line.find("AudioFileStream") != std::string_view::npos)
                lines.emplace_back(line);
        });
        StreamRecorder recorder;
        EXPECT_EQ(recorder.feed(bytes, chunk), c.status) << "chunk " << chunk;
        const uint8_t more[16] = {};
        // Sent while the observer is still set, so a second log line for the same failure would
        // make the count below 2.
        EXPECT_EQ(recorder.stream->parseBytes(sizeof more, more, 0), c.status);
        // Removed before the first ASSERT can leave the test; otherwise the observer would outlive
        // the vector it refers to.
        setLogObserver({});
        const StreamParseFailure failure = recorder.stream->failure();
        EXPECT_EQ(failure.status, c.status) << "chunk " << chunk;
        EXPECT_STREQ(failure.parser, c.parser) << "chunk " << chunk;
        EXPECT_EQ(failure.byteOffset, c.byteOffset) << "chunk " << chunk << ": " << failure.reason;
        // Fatal on mismatch, because the next checks index lines[0].
        ASSERT_EQ(lines.size(), 1u) << "chunk " << chunk;
        EXPECT_NE(lines[0].find(std::string(c.parser) + ": " + failure.reason), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("at byte " + std::to_string(c.byteOffset)), std::string::npos) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(BadInput, AHealthyStreamReportsNoFailure) {
    StreamRecorder recorder;
    ASSERT_EQ(recorder.feed(readFixture("wav-pcm16.wav")), kAudioOK);
    EXPECT_EQ(recorder.stream->failure().status, kAudioOK);
}

// A null pointer is allowed when the size is 0. The call must not trigger events either, as
// nothing has been recognised yet.
TEST(BadInput, EmptyInputChangesNothing) {
    StreamRecorder recorder;
    EXPECT_EQ(recorder.stream->parseBytes(0, nullptr, 0), kAudioOK);
    EXPECT_TRUE(recorder.events.empty());
}

// A file cut anywhere gives a prefix of its packets and no error (the rest may still come).
TEST(BadInput, TruncatedFilesGiveAPrefixOfTheirPackets) {
    for (const char* file : {"wav-pcm16.wav", "aiff-pcm16.aiff", "caf-aac.caf", "caf-pcm16.caf",
                             "mp3-vbr-xing.mp3", "mp3-cbr-id3.mp3", "adts-aac.aac", "ac3-mono.ac3"}) {
        const Bytes bytes = readFixture(file);
        StreamRecorder whole;
        ASSERT_EQ(whole.feed(bytes), kAudioOK);
        // The small cuts fall in or near the headers, 3 being inside the first four-byte tag, and
        // the last one drops a single byte. The cut is passed as a length without a bounds check,
        // so a fixture added here needs at least 500 bytes.
        for (size_t cut : {size_t{3}, size_t{11}, size_t{30}, size_t{60}, size_t{200}, size_t{500},
                           bytes.size() / 2, bytes.size() - 1}) {
            StreamRecorder recorder;
            EXPECT_EQ(recorder.feed(bytes.data(), cut, 0), kAudioOK) << file << " cut at " << cut;
            // Must be fatal: the loop below uses the same index in both lists.
            ASSERT_LE(recorder.packets.size(), whole.packets.size());
            for (size_t i = 0; i < recorder.packets.size(); ++i)
                ASSERT_TRUE(recorder.packets[i] == whole.packets[i]) << file << " cut at " << cut;
        }
    }
}

} // namespace
} // namespace ondabar::audio::test
