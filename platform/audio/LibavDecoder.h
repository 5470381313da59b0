#pragma once

// The compressed formats other than MPEG audio (AAC, HE-AAC, AC-3, ALAC, FLAC, Vorbis, Opus),
// and MPEG audio when asked for: libavcodec's decoders with libswresample to 44.1 kHz s16 stereo,
// all opened at run time (LibavLibrary). Input without packet descriptions goes through the
// codec's own frame sync.

#include "platform/audio/ConverterDecoder.h"

#include <memory>
#include <string>

namespace ondabar::audio {

class LibavDecoder final : public ConverterDecoder {
public:
    // Whether libavcodec can decode `formatId`.
    static bool handles(uint32_t formatId);
    // A decoder for `source`, or null: kConverterDecoderMissingStatus when the libraries cannot be
    // loaded or lack the decoder (logged), kConverterDecodeFailedStatus when out of memory.
    static std::unique_ptr<LibavDecoder> create(const AudioStreamBasicDescription& source,
                                                AudioStatus& status);
    ~LibavDecoder() override;

    void setConfiguration(std::span<const uint8_t> config) override;
    AudioStatus decodePacket(const uint8_t* data, size_t sizeBytes, ConverterOutput& out) override;
    AudioStatus decodeBytes(const uint8_t* data, size_t sizeBytes, size_t& usedBytes,
                            ConverterOutput& out) override;
    AudioStatus drain(ConverterOutput& out) override;
    void reset() override;

    struct State;

private:
    explicit LibavDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

} // namespace ondabar::audio
