#pragma once

// Test helpers for parsing and converting whole files: the engine's own decoder (PacketDecoder)
// driven over whole files, ffmpeg reference decodes, and a delay-tolerant PCM comparison.

#include "engine/PacketDecoder.h"
#include "tests/common/PcmComparison.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondabar::audio::test {

std::string fixturePath(const std::string& name);
using ondabar::testing::haveFfmpeg;
using ondabar::testing::PcmMatch;
using ondabar::testing::readFileBytes;
// The file decoded by the ffmpeg tool to 44100 Hz s16 interleaved stereo.
inline std::vector<int16_t> referenceDecode(const std::string& path) {
    return ondabar::testing::ffmpegDecode(path);
}
// Finds the lag (within ±maxLagFrames) that lines the two up best and correlates them there.
inline PcmMatch comparePcm(const std::vector<int16_t>& reference, const std::vector<int16_t>& ours,
                           long maxLagFrames = 12000) {
    return ondabar::testing::comparePcm(reference, ours, maxLagFrames);
}

// Decodes a stream the way the player does, through the player's PacketDecoder: a converter is
// made at the data format event (and given the magic cookie), packets before the data offset are
// dropped, and each batch is offered whole to the converter. The PCM goes into fills of
// `fillFrames` (or of the sizes in `fillPattern`, in turn) and is kept in `pcm`.
class DecodeHarness final : private PacketDecoderClient {
public:
    explicit DecodeHarness(uint32_t fileTypeHint = 0, uint32_t fillFrames = 8192);
    ~DecodeHarness();

    // Feeds `bytes` in pieces of `chunkBytes`; returns the first parse failure, or 0.
    AudioStatus feed(const std::vector<uint8_t>& bytes, size_t chunkBytes = 65536);
    AudioStatus parse(const uint8_t* data, size_t size, uint32_t flags = 0);

    // Makes a new converter at every data format event (and cookie), also after the data offset
    // (the engine keeps its first one; chained streams of another format need this).
    bool recreateOnEveryFormat = false;
    // A fill size list used in turn (odd sizes); empty uses fillFrames.
    std::vector<uint32_t> fillPattern;

    // Every packet's bytes back to back, and per packet (size, variable frames), when recording.
    bool recordPackets = false;
    std::vector<uint8_t> packetBytes;
    std::vector<std::pair<uint32_t, uint32_t>> packetShapes;

    std::vector<int16_t> pcm;
    std::vector<uint32_t> propertyEvents;
    uint32_t dataFormatEvents = 0;
    std::vector<size_t> pcmFramesAtFormat; // PCM frames produced when each data format arrived
    uint64_t packetCount = 0;
    AudioStatus conversionError = 0;
    AudioStreamBasicDescription format{};
    AudioFileStream* stream() { return decoder_.audioFileStream(); }
    AudioConverter* converter() { return decoder_.audioConverterRef(); }
    PacketDecoder& decoder() { return decoder_; }

private:
    void propertyReported(uint32_t propertyId) override;
    void dataOffsetReported(int64_t offset) override;
    void dataFormatReported(const AudioStreamBasicDescription& format, uint32_t packetBufferSize) override;
    void formatListItemChosen(const AudioStreamBasicDescription& format) override;
    void packetsReported(uint32_t numberBytes, uint32_t numberPackets, const void* data,
                         const AudioStreamPacketDescription* descriptions) override;
    bool acceptsPackets() override { return parsedHeader_; }
    bool reserveFrames(PcmRegion& room) override;
    void commitFrames(uint32_t frames) override;
    void converterFailed(AudioStatus) override {}
    void conversionFailed(AudioStatus status) override { conversionError = status; }
    void makeConverter();

    PacketDecoder decoder_;
    uint32_t fillFrames_;
    size_t fillIndex_ = 0;
    bool parsedHeader_ = false;
    AudioStreamBasicDescription listFormat_{};
    std::vector<int16_t> scratch_;
};

} // namespace ondabar::audio::test
