// Feeds arbitrary bytes to the stream parser as HLS segments come: MPEG transport streams and
// fragmented MP4. The first byte picks the file type hint and the chunking; the listener reads
// every property back; packets must lie inside their batch. After the input a seek is tried and
// the input fed again from there, then once more after a discontinuity.

#include "fuzz/PushParserFeed.h"
#include "platform/audio/AudioFileStream.h"
#include "platform/audio/TsParser.h"

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace ondabar::audio;
using namespace ondabar::fuzzing;

namespace {

constexpr uint32_t kHints[] = {kFileTypeMPEG2TS, kFileTypeMPEG4, 0};
constexpr size_t kChunks[] = {1, 7, 188, 1000, 1 << 20};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t hint = kHints[data[0] % std::size(kHints)];
    const size_t chunk = kChunks[(data[0] / std::size(kHints)) % std::size(kChunks)];
    ++data;
    --size;
    CheckingSink sink;
    std::unique_ptr<AudioFileStream> stream;
    if (AudioFileStream::open(&sink, &checkProperty, &checkPackets, hint, stream) != kAudioOK)
        __builtin_trap();
    feedInChunks(*stream, data, size, chunk);
    seekAndFeedAgain(*stream, data, size, {5});
    return static_cast<int>(sink.checksum & 0);
}
