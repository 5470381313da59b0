/*
 * Splits input bytes into pieces for the decoder and collects what its callbacks hand back. The
 * data offset event sets the flag that acceptsPackets() returns and, by default, freezes the
 * format and converter. PCM travels through one scratch buffer: reserveFrames() lends it out, and
 * commitFrames() appends the filled part to pcm.
 */
#include "DecodeHarness.h"

#include <algorithm>
#include <cstdlib>

namespace ondabar::audio::test {

std::string fixturePath(const std::string& name) {
    // Without the variable, the path is relative to the working directory.
    const char* root = std::getenv("ONDABAR_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/fixtures/" + name;
}

DecodeHarness::DecodeHarness(uint32_t fileTypeHint, uint32_t fillFrames)
    : decoder_(*this)
    , fillFrames_(fillFrames) {
    decoder_.openStream(fileTypeHint);
}

DecodeHarness::~DecodeHarness() = default;

AudioStatus DecodeHarness::feed(const std::vector<uint8_t>& bytes, size_t chunkBytes) {
    // chunkBytes must be above 0, or pos never advances. 10000 bytes in chunks of 4096 go as 4096,
    // 4096 and 1808; empty input returns kAudioOK without a parse.
    for (size_t pos = 0; pos < bytes.size(); pos += chunkBytes) {
        const size_t n = std::min(chunkBytes, bytes.size() - pos);
        if (const AudioStatus s = parse(bytes.data() + pos, n); s != kAudioOK)
            return s;
    }
    return kAudioOK;
}

AudioStatus DecodeHarness::parse(const uint8_t* data, size_t size, uint32_t flags) {
    return decoder_.parseBytes(static_cast<uint32_t>(size), data, flags);
}

void DecodeHarness::propertyReported(uint32_t propertyId) {
    propertyEvents.push_back(propertyId);
    // A chained stream's new cookie comes after its format: the converter is made again with it.
    if (propertyId == kStreamPropertyMagicCookieData && recreateOnEveryFormat && decoder_.audioConverterRef())
        makeConverter();
}

void DecodeHarness::dataOffsetReported(int64_t) {
    parsedHeader_ = true;
}

void DecodeHarness::dataFormatReported(const AudioStreamBasicDescription& reported, uint32_t) {
    ++dataFormatEvents;
    // pcm holds two samples per frame. The count is taken before the early return, so ignored
    // formats are logged too.
    pcmFramesAtFormat.push_back(pcm.size() / 2);
    if (parsedHeader_ && !recreateOnEveryFormat)
        return;
    // As the player records it: a format taken from a format list wins.
    format = listFormat_.mFormatID != 0 ? listFormat_ : reported;
    makeConverter();
}

void DecodeHarness::formatListItemChosen(const AudioStreamBasicDescription& chosen) {
    listFormat_ = chosen;
}

void DecodeHarness::makeConverter() {
    decoder_.destroyAudioConverter();
    decoder_.createAudioConverter(format);
}

void DecodeHarness::packetsReported(uint32_t bytes, uint32_t packets, const void* data,
                                    const AudioStreamPacketDescription* descriptions) {
    packetCount += packets;
    if (!recordPackets)
        return;
    const auto* bytesIn = static_cast<const uint8_t*>(data);
    if (descriptions) {
        for (uint32_t i = 0; i < packets; ++i) {
            const auto& d = descriptions[i];
            packetBytes.insert(packetBytes.end(), bytesIn + d.mStartOffset,
                               bytesIn + d.mStartOffset + d.mDataByteSize);
            packetShapes.emplace_back(d.mDataByteSize, d.mVariableFramesInPacket);
        }
    } else {
        // Without descriptions the whole batch becomes one shape: 3 packets of 4 bytes give (12,
        // 0).
        packetBytes.insert(packetBytes.end(), bytesIn, bytesIn + bytes);
        packetShapes.emplace_back(bytes, 0);
    }
}

bool DecodeHarness::reserveFrames(PcmRegion& room) {
    const uint32_t frames =
        fillPattern.empty() ? fillFrames_ : fillPattern[fillIndex_++ % fillPattern.size()];
    // Resize before taking the pointer, since growing can move the buffer. 8192 frames need 16384
    // samples.
    scratch_.resize(static_cast<size_t>(frames) * 2);
    room = PcmRegion{reinterpret_cast<uint8_t*>(scratch_.data()), frames, nullptr, 0};
    return true;
}

void DecodeHarness::commitFrames(uint32_t frames) {
    // A partly used fill adds only its committed frames, which must not exceed those reserved.
    pcm.insert(pcm.end(), scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(frames) * 2);
}

} // namespace ondabar::audio::test
