// Feeds arbitrary bytes to the audio file stream under every file type hint: the first byte
// picks the hint, the second the chunking; the property listener reads every property back,
// and after the input a few seeks are tried and a second pass is fed from there.

#include "fuzz/PushParserFeed.h"
#include "platform/audio/AudioFileStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace ondabar::audio;
using namespace ondabar::fuzzing;

namespace {

constexpr uint32_t kHints[] = {0,
                               kFileTypeMP3,
                               kFileTypeMP2,
                               kFileTypeMP1,
                               kFileTypeWAVE,
                               kFileTypeAIFF,
                               kFileTypeAIFC,
                               kFileTypeADTS,
                               kFileTypeCAF,
                               kFileTypeAC3,
                               kFileTypeM4A,
                               kFileTypeMPEG4,
                               kFileTypeFLAC,
                               kFileTypeOgg,
                               kFileType3GP};

constexpr uint32_t kProperties[] = {kStreamPropertyReadyToProducePackets,
                                    kStreamPropertyFileFormat,
                                    kStreamPropertyDataFormat,
                                    kStreamPropertyFormatList,
                                    kStreamPropertyMagicCookieData,
                                    kStreamPropertyAudioDataByteCount,
                                    kStreamPropertyAudioDataPacketCount,
                                    kStreamPropertyMaximumPacketSize,
                                    kStreamPropertyDataOffset,
                                    kStreamPropertyPacketSizeUpperBound,
                                    kStreamPropertyBitRate,
                                    kStreamPropertyPacketTableInfo};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint32_t hint = kHints[data[0] % (sizeof kHints / sizeof kHints[0])];
    const size_t chunkBytes = data[1] < 128 ? size_t{data[1]} + 1 : size_t{data[1]} * 64;
    data += 2;
    size -= 2;

    CheckingSink sink{.alsoRead = kProperties};
    std::unique_ptr<AudioFileStream> stream;
    if (AudioFileStream::open(&sink, &checkProperty, &checkPackets, hint, stream) != kAudioOK)
        __builtin_trap();
    feedInChunks(*stream, data, size, chunkBytes);
    seekAndFeedAgain(*stream, data, size, {int64_t{0}, int64_t{3}, int64_t{1} << 20, int64_t{-1}});
    return static_cast<int>(sink.checksum & 0);
}
