#pragma once

// MPEG audio (layers I, II and III; MPEG-1, 2 and 2.5) on libmpg123, which has no dependencies
// of its own. Streams at 44.1 kHz come out of the decoder as s16 stereo and are copied straight
// out; other rates are decoded to float and resampled.
//
// Described packets are taken to be whole frames, checked by their header before the decoder
// sees them (a packet that is no frame, or less than one, is skipped and counted); they decode at
// once, without the decoder waiting for the next frame. Bytes without packet bounds are fed as
// they are: the decoder finds the frames itself, skips tags and junk, and holds what does not
// make a whole frame yet. No encoder delay or padding is removed: the output is every frame's
// samples, as a gapless player trims them from the stream's own properties.

#include "platform/audio/ConverterDecoder.h"

#include <memory>
#include <vector>

namespace ondabar::audio {

class Mpg123Decoder final : public ConverterDecoder {
public:
    static bool handles(uint32_t formatId);
    // A decoder, or null with kConverterDecodeFailedStatus when the library cannot make one.
    static std::unique_ptr<Mpg123Decoder> create(AudioStatus& status);
    ~Mpg123Decoder() override;

    AudioStatus decodeHeld(ConverterOutput& out) override;
    AudioStatus decodePacket(const uint8_t* data, size_t sizeBytes, ConverterOutput& out) override;
    AudioStatus decodeBytes(const uint8_t* data, size_t sizeBytes, size_t& usedBytes,
                            ConverterOutput& out) override;
    AudioStatus drain(ConverterOutput& out) override;
    void reset() override;

    struct Handle;

private:
    enum class Feed { Closed, Packets, Bytes };

    explicit Mpg123Decoder(Handle* handle);
    bool openFeed(Feed feed);
    // Decodes frames from the decoder's buffer until it needs more input, or, with `untilFull`,
    // until `out` is full.
    AudioStatus pump(ConverterOutput& out, bool untilFull);
    AudioStatus takeFormat();
    AudioStatus emit(const void* audio, size_t sizeBytes, ConverterOutput& out);

    Handle* handle_;
    Feed feed_ = Feed::Closed;
    long rate_ = 0;
    int encoding_ = 0;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> floats_; // s16 output turned to float for the resampler
};

} // namespace ondabar::audio
