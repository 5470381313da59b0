// The one parse-and-decode path: a batch offered whole and decoded into whatever room the client
// gives (two runs where a ring buffer wraps), the client's drops and abandons, the frames dropped
// before a seek's target, the drain at the end of the input, and converters made, kept and
// remade by format.

#include "engine/PacketDecoder.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using namespace audio;

// Takes the stream's format, decodes into rooms of the sizes it is given in turn (each split in
// two runs at `splitAt`, laid out as in a ring buffer's wrap: the second run at the start of the
// memory, the first after it), and keeps every frame in order.
class Recorder final : public PacketDecoderClient {
public:
    explicit Recorder(PacketDecoder*& decoder)
        : decoder_(decoder) {}
    void dataOffsetReported(int64_t) override { parsedHeader = true; }
    void dataFormatReported(const AudioStreamBasicDescription& format, uint32_t bound) override {
        formats.push_back(format);
        packetBufferSize = bound;
        if (!parsedHeader)
            decoder_->createAudioConverter(format);
    }
    bool acceptsPackets() override { return parsedHeader && !dropAll; }
    bool reserveFrames(PcmRegion& room) override {
        if (abandonAfter >= 0 && reserved >= abandonAfter)
            return false;
        ++reserved;
        const uint32_t frames = roomSizes.empty() ? 4096 : roomSizes[reserved % roomSizes.size()];
        scratch.assign(static_cast<size_t>(frames) * 2, 0);
        const uint32_t first = std::min(frames, splitAt);
        room.firstFrames = first;
        room.secondFrames = frames - first;
        room.second = reinterpret_cast<uint8_t*>(scratch.data());
        room.first = reinterpret_cast<uint8_t*>(scratch.data() + 2 * static_cast<size_t>(room.secondFrames));
        last = room;
        return true;
    }
    void commitFrames(uint32_t frames) override {
        const auto* first = reinterpret_cast<const int16_t*>(last.first);
        const auto* second = reinterpret_cast<const int16_t*>(last.second);
        const uint32_t fromFirst = std::min(frames, last.firstFrames);
        pcm.insert(pcm.end(), first, first + 2 * static_cast<size_t>(fromFirst));
        pcm.insert(pcm.end(), second, second + 2 * static_cast<size_t>(frames - fromFirst));
    }
    void converterFailed(AudioStatus status) override { failures.push_back(status); }
    void conversionFailed(AudioStatus status) override { failures.push_back(status); }

    bool parsedHeader = false;
    bool dropAll = false;
    int abandonAfter = -1;
    int reserved = 0;
    uint32_t splitAt = UINT32_MAX;
    uint32_t packetBufferSize = 0;
    std::vector<uint32_t> roomSizes;
    std::vector<AudioStreamBasicDescription> formats;
    std::vector<AudioStatus> failures;
    std::vector<int16_t> pcm;

private:
    PacketDecoder*& decoder_;
    std::vector<int16_t> scratch;
    PcmRegion last;
};

struct Rig {
    Rig()
        : client(decoderPointer)
        , decoder(client) {
        decoderPointer = &decoder;
    }
    PacketDecoder* decoderPointer = nullptr;
    Recorder client;
    PacketDecoder decoder;
};

std::vector<int16_t> leftAndRightOf(const std::vector<uint8_t>& wav) {
    std::vector<int16_t> samples((wav.size() - 44) / 2);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    return samples;
}

TEST(PacketDecoder, DecodesEachBatchIntoTheRoomItIsGivenInOddPieces) {
    const auto wav = testing::makeWav(30011);
    for (const uint32_t split : {UINT32_MAX, 7u}) {
        Rig rig;
        rig.client.roomSizes = {1, 333, 4099, 2, 1031};
        rig.client.splitAt = split;
        ASSERT_EQ(rig.decoder.openStream(kFileTypeWAVE), kAudioOK);
        for (size_t at = 0; at < wav.size(); at += 997)
            ASSERT_EQ(rig.decoder.parseBytes(static_cast<uint32_t>(std::min<size_t>(997, wav.size() - at)),
                                             wav.data() + at),
                      kAudioOK);
        EXPECT_TRUE(rig.client.failures.empty());
        ASSERT_EQ(rig.client.formats.size(), 1u);
        EXPECT_EQ(rig.client.packetBufferSize, 4u) << "linear PCM: one frame a packet";
        EXPECT_EQ(rig.client.pcm, leftAndRightOf(wav)) << "split at " << split;
    }
}

TEST(PacketDecoder, TheClientDropsOrAbandonsBatches) {
    const auto wav = testing::makeWav(20000);
    Rig rig;
    ASSERT_EQ(rig.decoder.openStream(kFileTypeWAVE), kAudioOK);
    rig.client.dropAll = true;
    ASSERT_EQ(rig.decoder.parseBytes(static_cast<uint32_t>(wav.size() / 2), wav.data()), kAudioOK);
    EXPECT_TRUE(rig.client.pcm.empty());
    EXPECT_EQ(rig.client.reserved, 0) << "a dropped batch asks for no room";
    rig.client.dropAll = false;
    rig.client.abandonAfter = 1;
    rig.client.roomSizes = {100};
    ASSERT_EQ(rig.decoder.parseBytes(static_cast<uint32_t>(wav.size() - wav.size() / 2),
                                     wav.data() + wav.size() / 2),
              kAudioOK);
    EXPECT_EQ(rig.client.pcm.size(), 2u * 100) << "one pass, then the rest of the batch was given up";
}

// A seek that landed before its target: the first frames decoded are dropped, wherever they fall
// in the rooms (within a run, across the wrap between a room's runs, across rooms, the whole
// stream); the frames kept follow on without a gap.
TEST(PacketDecoder, DropsTheDecodedFramesBeforeASeekTarget) {
    const auto wav = testing::makeWav(20000);
    const auto all = leftAndRightOf(wav);
    for (const uint64_t drop : {0u, 1u, 150u, 299u, 300u, 301u, 777u, 5000u, 19999u, 20000u, 25000u}) {
        Rig rig;
        rig.client.roomSizes = {1000, 777, 4096};
        rig.client.splitAt = 300;
        rig.decoder.dropDecodedFrames(drop);
        ASSERT_EQ(rig.decoder.openStream(kFileTypeWAVE), kAudioOK);
        ASSERT_EQ(rig.decoder.parseBytes(static_cast<uint32_t>(wav.size()), wav.data()), kAudioOK);
        const size_t kept = 2 * std::min<size_t>(drop, 20000);
        EXPECT_EQ(rig.client.pcm, std::vector<int16_t>(all.begin() + static_cast<ptrdiff_t>(kept), all.end()))
            << "dropping " << drop;
        EXPECT_EQ(rig.decoder.framesToDrop(), drop > 20000 ? drop - 20000 : 0);
    }
}

// What a resampler holds back of the end of a stream comes out when the input ends.
TEST(PacketDecoder, ADrainDeliversWhatTheConverterHoldsBack) {
    auto wav = testing::makeWav(48000);
    const uint32_t rate = 48000, byteRate = 48000 * 4;
    std::memcpy(wav.data() + 24, &rate, 4);
    std::memcpy(wav.data() + 28, &byteRate, 4);
    Rig rig;
    rig.client.roomSizes = {4096, 100};
    ASSERT_EQ(rig.decoder.openStream(kFileTypeWAVE), kAudioOK);
    ASSERT_EQ(rig.decoder.parseBytes(static_cast<uint32_t>(wav.size()), wav.data()), kAudioOK);
    const size_t before = rig.client.pcm.size() / 2;
    EXPECT_LT(before, 44100u - 100) << "a resampler holds back the last milliseconds";
    rig.decoder.drain();
    EXPECT_NEAR(static_cast<double>(rig.client.pcm.size() / 2), 44100.0, 1.0) << "one second at 44.1 kHz";
    EXPECT_TRUE(rig.client.failures.empty());
}

TEST(PacketDecoder, ConvertersAreKeptPerFormatAndAFailedOneIsTriedAgain) {
    Rig rig;
    AudioStreamBasicDescription unknown{};
    unknown.mSampleRate = 44100;
    unknown.mFormatID = fourCC("zzzz");
    unknown.mChannelsPerFrame = 2;
    unknown.mFramesPerPacket = 1;
    rig.decoder.createAudioConverter(canonicalAudioStreamBasicDescription);
    AudioConverter* first = rig.decoder.audioConverterRef();
    ASSERT_NE(first, nullptr);
    rig.decoder.createAudioConverter(canonicalAudioStreamBasicDescription);
    EXPECT_EQ(rig.decoder.audioConverterRef(), first) << "the same format keeps its converter";
    rig.decoder.createAudioConverter(unknown);
    EXPECT_EQ(rig.decoder.audioConverterRef(), nullptr);
    EXPECT_EQ(rig.client.failures.size(), 1u);
    EXPECT_FALSE(sameFormat(rig.decoder.audioConverterAudioStreamBasicDescription(),
                            canonicalAudioStreamBasicDescription));
    // A later item of the first format gets a converter again instead of dropping its packets.
    rig.decoder.createAudioConverter(canonicalAudioStreamBasicDescription);
    EXPECT_NE(rig.decoder.audioConverterRef(), nullptr);
}

} // namespace
} // namespace ondabar
