// Feeds arbitrary bytes to the MP4, FLAC and Ogg parsers and decodes what they deliver through the
// player's decoder (PacketDecoder): the first byte picks the container hint and the chunking; the
// decoder opens the parser, makes a converter at the data format event with the stream's cookie
// and decodes every packet batch into the room its client gives. After the input, a seek is tried
// and the second half of the input is fed from there.

#include "engine/PacketDecoder.h"
#include "fuzz/DecoderSink.h"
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
// An odd room, so that a batch's frames never fill it evenly, and at most 64 passes a batch.
class Sink final : public fuzzing::DecoderSink {
public:
    Sink()
        : DecoderSink(1031, 64) {}

    PacketDecoder decoder{*this};

    void dataOffsetReported(int64_t) override { parsedHeader_ = true; }
    void dataFormatReported(const AudioStreamBasicDescription& format, uint32_t) override {
        decoder.createAudioConverter(format);
    }
    bool acceptsPackets() override {
        newBatch();
        return parsedHeader_;
    }

private:
    bool parsedHeader_ = false;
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
