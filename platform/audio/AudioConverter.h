#pragma once

// Pull-style conversion of one compressed or PCM audio stream to the engine's canonical PCM
// (44100 Hz, signed 16-bit, interleaved stereo). MPEG audio is decoded by libmpg123; the other
// compressed formats by libavcodec's decoders and libswresample, which are opened only when a
// stream of such a format is met (so a process that plays MP3 never maps them); linear PCM needs
// no codec. Other rates are resampled with libsoxr, also opened on first need.
//
// The caller asks for output frames with `fillComplexBuffer`; the converter pulls input packets
// by calling the caller's input procedure as often as it needs them. The procedure may return a
// non-zero status (the engine uses 100 to say "no more input in this batch"): the fill then ends
// at once and returns that status with the frames produced so far; every bit of decoder,
// resampler and held-over state is kept, so the next fill continues exactly where this one
// stopped, without a sample lost or repeated.
//
// Threads: an AudioConverter is used by one thread at a time (the engine's playback thread); it
// takes no locks. The input procedure runs on the thread that called `fillComplexBuffer`, inside
// that call, and must not call back into the same converter.
//
// Magic cookies (the decoder configuration a container carries, handed over with
// `setMagicCookie` before the first fill, or again after `reset`):
//   "aac ", "aach", "aacp"  the MPEG-4 AudioSpecificConfig (the DecoderSpecificInfo of an MP4
//                           esds). A whole ES_Descriptor (as CAF files carry it in their "kuki"
//                           chunk) or an esds box is accepted too; the AudioSpecificConfig is
//                           taken from it. Without a cookie, packets may carry ADTS headers
//                           (ADTS streams), or a configuration is derived from the source format.
//   "alac"                  the 24-byte ALACSpecificConfig, or a box sequence holding the 36-byte
//                           "alac" box (as MP4 sample entries and CAF cookies do).
//   "flac"                  the 34-byte STREAMINFO block body; "fLaC" followed by a STREAMINFO
//                           metadata block is accepted too.
//   "vorb"                  the three Vorbis header packets (identification, comment, setup) in
//                           Xiph lacing: a byte 2, the sizes of the first two packets in Xiph
//                           lacing (runs of 255 ended by a byte below 255), then the three
//                           packets back to back.
//   "opus"                  the OpusHead packet (19 bytes or more).
//   ".mp1" ".mp2" ".mp3" "ac-3" and linear PCM take no cookie.
//
// Packets: one packet is one codec frame as the container stores it (an MPEG audio frame with its
// header; an AAC raw data block, or a whole ADTS frame; a FLAC frame; an Ogg packet; an MP4/CAF
// sample). Packet descriptions locate each packet in the buffer the procedure hands over; without
// descriptions, constant-size packets are split by mBytesPerPacket, and packets of formats with
// variable size (mBytesPerPacket 0) are found by the codec's own frame sync.

#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <memory>

namespace ondabar::audio {

class AudioConverter;

// Supplies input packets. On entry *ioNumberDataPackets is the number of packets the converter
// would like (a hint: more or fewer may be given). The procedure sets ioData->mBuffers[0] to
// the bytes of its packets (for linear PCM: whole frames), *ioNumberDataPackets to the number of
// packets (for linear PCM: frames) in them, and, when outPacketDescriptions is not null, may set
// *outPacketDescriptions to one description per packet (null for constant-size packets).
// Returning 0 with 0 packets means the end of the stream: the decoder and resampler are drained
// and the fill returns with what they held. Any other non-zero status ends the fill with that
// status and keeps the converter's state.
// The bytes and descriptions must stay valid until the procedure is called again or the fill
// returns, whichever comes first; the converter copies what it has not used by then.
using ConverterInputProc = AudioStatus (*)(AudioConverter* converter, uint32_t* ioNumberDataPackets,
                                           AudioBufferList* ioData,
                                           AudioStreamPacketDescription** outPacketDescriptions,
                                           void* userData);

// Status codes of the converter (four-character values).
inline constexpr AudioStatus kConverterFormatNotSupportedStatus = static_cast<AudioStatus>(fourCC("!fmt"));
inline constexpr AudioStatus kConverterOutputNotSupportedStatus = static_cast<AudioStatus>(fourCC("!out"));
inline constexpr AudioStatus kConverterDecoderMissingStatus = static_cast<AudioStatus>(fourCC("!dec"));
inline constexpr AudioStatus kConverterDecoderUnusableStatus = static_cast<AudioStatus>(fourCC("!dcu"));
inline constexpr AudioStatus kConverterDecodeFailedStatus = static_cast<AudioStatus>(fourCC("!dcf"));
inline constexpr AudioStatus kConverterBadArgumentStatus = static_cast<AudioStatus>(fourCC("!prm"));
inline constexpr AudioStatus kConverterUnknownPropertyStatus = static_cast<AudioStatus>(fourCC("!prp"));

// The decoder configuration property (see `setMagicCookie`).
inline constexpr uint32_t kConverterPropertyDecompressionMagicCookie = fourCC("dmgc");

// Which decoder takes MPEG audio (layers I to III).
enum class MpegAudioDecoder {
    // libmpg123, unless the environment variable ONDABAR_MPEG_DECODER says "libavcodec" (for
    // comparisons and benchmarks).
    Default,
    Mpg123,
    Libavcodec,
};

struct ConverterOptions {
    MpegAudioDecoder mpegDecoder = MpegAudioDecoder::Default;
};

class AudioConverter {
public:
    // Makes a converter from `source` to `destination`, which must be the canonical format
    // (kConverterOutputNotSupportedStatus otherwise). Unknown or malformed source formats give
    // kConverterFormatNotSupportedStatus; a format whose decoder (or resampler) cannot be loaded
    // gives kConverterDecoderMissingStatus, with a log line saying why. `out` is set only on
    // success.
    static AudioStatus create(const AudioStreamBasicDescription& source,
                              const AudioStreamBasicDescription& destination,
                              std::unique_ptr<AudioConverter>& out, const ConverterOptions& options = {});

    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    // Hands over the decoder configuration (format by format above). The decoder is (re)opened
    // with it on the next fill. A cookie of the wrong shape for the format gives
    // kConverterBadArgumentStatus and leaves the previous configuration.
    AudioStatus setMagicCookie(const void* data, uint32_t sizeBytes);

    // Generic property setter; only kConverterPropertyDecompressionMagicCookie is known.
    AudioStatus setProperty(uint32_t propertyId, const void* data, uint32_t sizeBytes);

    // Produces up to *ioOutputFrames canonical frames into outData->mBuffers[0] (bounded by its
    // mDataByteSize), pulling input from `proc`. On return *ioOutputFrames is the number of
    // frames written. Returns 0 when the buffer was filled (or the stream ended), the procedure's
    // status when it returned one, or kConverterDecoderUnusableStatus /
    // kConverterDecodeFailedStatus when the decoder or resampler cannot go on. A packet the
    // decoder rejects is skipped (counted and logged once per run of bad packets), not fatal.
    // `outPacketDescriptions` must be null: PCM output has no packet descriptions.
    AudioStatus fillComplexBuffer(ConverterInputProc proc, void* userData, uint32_t* ioOutputFrames,
                                  AudioBufferList* outData,
                                  AudioStreamPacketDescription* outPacketDescriptions);

    // Forgets everything in flight: decoder and resampler state, held-over input and PCM. The
    // magic cookie is kept. Used when the input jumps (seeking).
    AudioStatus reset();

    // Packets the decoder rejected since creation (for tests and diagnostics).
    uint64_t skippedPacketCount() const;

    const AudioStreamBasicDescription& sourceFormat() const;

    // The library that decodes this converter's format ("mpg123", "libavcodec" or "pcm").
    const char* decoderName() const;

    struct Impl;

private:
    explicit AudioConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace ondabar::audio
