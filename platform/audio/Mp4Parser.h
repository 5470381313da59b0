#pragma once

// MP4 / M4A / 3GP container parser: the first audio track with AAC ("mp4a" with its esds) or
// ALAC. The movie box gives an exact packet table (sample sizes, chunk offsets, samples per
// chunk, sample durations), so every seek is exact; gapless information comes from the edit list
// or an "iTunSMPB" comment.
//
// When the movie box comes before the media data, packets flow as their bytes arrive. When it
// comes after, the media data is held (at most kMaxHeldMediaBytes) until the movie box has been
// read, then delivered; media data beyond that bound fails the stream with
// kMp4ErrorMediaBeforeHeaderTooLarge.
//
// Magic cookie: the AudioSpecificConfig for AAC, the 24-byte ALACSpecificConfig for ALAC.

#include "platform/audio/ContainerParser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ondabar::audio {

inline constexpr size_t kMaxHeldMediaBytes = 64u << 20;
inline constexpr AudioStatus kMp4ErrorMediaBeforeHeaderTooLarge = static_cast<AudioStatus>(fourCC("mdt!"));

SniffResult sniffMp4(const uint8_t* data, size_t size);

class Mp4Parser final : public ContainerParser {
public:
    explicit Mp4Parser(uint32_t fileType); // one parser serves M4A, MP4 and 3GP alike

    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) override;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) override;
    void discontinuity() override;

    struct Sample {
        int64_t offset; // absolute file offset
        uint32_t sizeBytes;
        uint32_t frames;
    };
    struct Track {
        AudioStreamBasicDescription format{};
        std::vector<uint8_t> cookie;
        std::vector<Sample> samples;
        uint32_t mediaTimescale = 0;
        bool framesVary = false;
        StreamPacketTableInfo gapless{};
        bool hasGapless = false;
    };

private:
    enum class State { TopLevel, Media, Holding };
    struct Region {
        int64_t start;
        int64_t end;
    };

    ParseStep parseTopLevel(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out);
    ParseStep parseMedia(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out);
    ParseStep hold(const uint8_t* data, size_t size, int64_t streamOffset);
    AudioStatus readMovie(const uint8_t* data, size_t size, ParserOutput& out, ParseError& error);
    void reportDataOffset(ParserOutput& out);
    void deliverHeld(ParserOutput& out);
    void enterMediaAt(int64_t streamOffset);

    State state_ = State::TopLevel;
    bool haveMovie_ = false;
    Track track_;
    std::vector<Region> mediaRegions_; // every mdat payload seen, in file order
    int64_t mediaEnd_ = 0;             // end of the mdat being read
    size_t nextSample_ = 0;
    bool dataOffsetReported_ = false;
    int64_t dataOffset_ = 0;
    // Media data read before the movie box: one buffer per mdat payload.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> held_;
    size_t heldBytes_ = 0;
    uint64_t outOfOrderSamples_ = 0;
};

} // namespace ondabar::audio
