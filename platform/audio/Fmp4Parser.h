#pragma once

// Fragmented MP4 (CMAF, the HLS fMP4 segments, DASH-style files): an initialisation part (ftyp
// and a movie box whose mvex announces fragments) gives the first audio track's format and
// defaults; then every movie fragment (moof with its track fragment runs) lists the samples of
// the media data (mdat) that follows it. Samples flow as their bytes arrive. AAC only (mp4a with
// its esds); the magic cookie is the AudioSpecificConfig.
//
// The sniffer claims a stream that starts with a movie fragment, or whose movie box (read up to
// kMaxSniffBytes) holds an mvex box; unfragmented files are left to Mp4Parser.
//
// Seeking is estimated from the bytes seen per packet; after a seek or a discontinuity the
// parser looks for the next movie fragment (or movie box) header before it goes on.

#include "platform/audio/ContainerParser.h"

#include <cstdint>
#include <vector>

namespace ondabar::audio {

SniffResult sniffFragmentedMp4(const uint8_t* data, size_t size);

class Fmp4Parser final : public ContainerParser {
public:
    // Movie and fragment boxes larger than this are refused; sniffing reads no further.
    static constexpr size_t kMaxHeaderBoxBytes = 4u << 20;
    static constexpr size_t kMaxSniffBytes = 1u << 20;
    static constexpr size_t kMaxFragmentSamples = 1u << 20;

    explicit Fmp4Parser(uint32_t fileType);

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override;

private:
    enum class State { TopLevel, Media, Resync };
    struct Sample {
        int64_t offset; // absolute stream offset
        uint32_t sizeBytes;
    };

    ParseStep parseTopLevel(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out);
    ParseStep parseMedia(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out);
    ParseStep resync(const uint8_t* data, size_t size);
    AudioStatus readMovie(const uint8_t* payload, size_t size, ParserOutput& out);
    AudioStatus readFragment(const uint8_t* payload, size_t size, int64_t moofOffset, ParserOutput& out);

    State state_ = State::TopLevel;
    bool haveMovie_ = false;
    uint32_t trackId_ = 0;
    uint32_t defaultSampleSize_ = 0; // from the track's trex box
    std::vector<Sample> samples_;    // of the last movie fragment
    size_t nextSample_ = 0;
    int64_t mediaEnd_ = 0;
    bool mediaToEnd_ = false;
    bool dataOffsetReported_ = false;
    int64_t dataOffset_ = 0;
    uint64_t packetsEmitted_ = 0;
    int64_t lastSampleEnd_ = 0;
    uint64_t skippedSamples_ = 0;
    bool loggedFragmentBeforeMovie_ = false;
};

} // namespace ondabar::audio
