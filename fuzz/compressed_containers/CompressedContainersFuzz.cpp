// Feeds arbitrary bytes to the MP4, FLAC and Ogg parsers and decodes what they deliver through the
// player's decoder (PacketDecoder): the first byte picks the container hint and the chunking; the
// decoder opens the parser, makes a converter at the data format event with the stream's cookie
// and decodes every packet batch into the room its client gives. After the input, a seek is tried
// and the second half of the input is fed from there.

#include "engine/PacketDecoder.h"
#include "fuzz/PushParserFeed.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace ondabar;
using namespace ondabar::audio;
using ondabar::fuzzing::feedInChunks;

namespace {

constexpr uint32_t kHints[] = {kFileTypeM4A, kFileTypeMPEG4, kFileType3GP, kFileTypeFLAC, kFileTypeOgg, 0};
constexpr size_t kChunks[] = {1, 7, 300, 4096, 1 << 20};
// An odd room, so that a batch's frames never fill it evenly.
constexpr uint32_t kRoomFrames = 1031;
// A batch's passes end when the converter holds nothing more; bound them all the same.
constexpr int kPassesPerBatch = 64;

class Sink final : public PacketDecoderClient {
public:
    PacketDecoder decoder{*this};

    void dataOffsetReported(int64_t) override { parsedHeader_ = true; }
    void dataFormatReported(const AudioStreamBasicDescription& format, uint32_t) override {
        decoder.createAudioConverter(format);
    }
    bool acceptsPackets() override {
        passes_ = 0;
        return parsedHeader_;
    }
    bool reserveFrames(PcmRegion& room) override {
        if (++passes_ > kPassesPerBatch)
            return false;
        room = PcmRegion{reinterpret_cast<uint8_t*>(out_.data()), kRoomFrames, nullptr, 0};
        return true;
    }
    void commitFrames(uint32_t frames) override {
        if (frames > kRoomFrames)
            __builtin_trap(); // never more than the room given
    }
    void converterFailed(AudioStatus) override {}
    void conversionFailed(AudioStatus) override {}

private:
    bool parsedHeader_ = false;
    int passes_ = 0;
    std::vector<int16_t> out_ = std::vector<int16_t>(size_t{kRoomFrames} * kCanonicalChannelCount);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t hint = kHints[data[0] % std::size(kHints)];
    const size_t chunk = kChunks[(data[0] >> 4) % std::size(kChunks)];
    ++data;
    --size;
    Sink sink;
    if (sink.decoder.openStream(hint) != kAudioOK)
        __builtin_trap();
    feedInChunks(*sink.decoder.audioFileStream(), data, size, chunk, true);
    int64_t offset = 0;
    uint32_t flags = 0;
    if (sink.decoder.seek(size % 97, &offset, &flags) == kAudioOK) {
        sink.decoder.resetConverter();
        feedInChunks(*sink.decoder.audioFileStream(), data + size / 2, size - size / 2, chunk, true);
    }
    return 0;
}
