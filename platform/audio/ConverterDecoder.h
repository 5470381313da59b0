#pragma once

// One decoder behind AudioConverter: turns the packets of one source format into canonical
// frames in a ConverterOutput. The converter owns the input side (the input procedure, packet
// descriptions, input held over between fills) and hands a decoder either whole packets or, for
// input without packet bounds, a run of bytes.
//
// Backends: Mpg123Decoder (MPEG audio, libmpg123), LibavDecoder (the other codecs, libavcodec
// opened on first need), PcmDecoder (linear PCM). Used on the converter's thread only.

#include "platform/audio/AudioTypes.h"
#include "platform/audio/ConverterOutput.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ondabar::audio {

class ConverterDecoder {
public:
    virtual ~ConverterDecoder() = default;

    // Input without packet descriptions always comes as a byte run (linear PCM), rather than as
    // constant-size packets of mBytesPerPacket.
    virtual bool takesByteRuns() const { return false; }

    // The decoder configuration (a magic cookie already checked for its shape); applied at the
    // next packet. Decoders that take none ignore it.
    virtual void setConfiguration(std::span<const uint8_t> /*config*/) {}

    // Decodes what the decoder already holds, while `out` has room (a decoder that keeps its own
    // input buffer fills the next fill from it before asking for more input).
    virtual AudioStatus decodeHeld(ConverterOutput& /*out*/) { return kAudioOK; }

    // Decodes one packet. A packet the decoder rejects is skipped (see noteSkippedPacket).
    virtual AudioStatus decodePacket(const uint8_t* data, size_t sizeBytes, ConverterOutput& out) = 0;

    // Bytes without packet bounds: the decoder finds the frames itself. Sets `usedBytes` to the
    // bytes taken (at least one, unless `out` has no room).
    virtual AudioStatus decodeBytes(const uint8_t* data, size_t sizeBytes, size_t& usedBytes,
                                    ConverterOutput& out) = 0;

    // The end of the stream: everything still held comes out; the decoder then starts afresh.
    virtual AudioStatus drain(ConverterOutput& out) = 0;

    // Forgets everything in flight (the input jumps); the configuration is kept.
    virtual void reset() = 0;

    uint64_t skippedPacketCount() const { return skippedPackets_; }
    // Counts a rejected packet; the first of a run of them is logged with `reason`.
    void noteSkippedPacket(const char* decoderName, const char* reason);
    // A packet decoded: the next rejected one starts a new run.
    void noteDecodedPacket() { badPacketRun_ = 0; }

private:
    uint64_t skippedPackets_ = 0;
    uint32_t badPacketRun_ = 0;
};

} // namespace ondabar::audio
