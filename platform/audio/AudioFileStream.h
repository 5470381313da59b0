#pragma once

// Push-style audio file stream parser. The caller feeds the bytes of an audio file (or stream)
// in any chunking with parseBytes(); the stream picks a container parser (by the file type hint,
// confirmed or overridden by the content), and calls back synchronously with property events and
// with batches of packets. Feeding a file one byte at a time gives the same property events and
// the same packets, in the same order, as feeding it whole.
//
// Thread contract: an AudioFileStream belongs to one thread at a time (the engine's playback
// thread). Both callbacks run on the thread that called parseBytes(), inside that call, and
// never after it returns. From inside the property listener the client may call
// getPropertyInfo() and getProperty() (re-entrantly); parseBytes() and seek() from inside a
// callback return kStreamErrorIllegalOperation. Callbacks must not destroy the stream.
//
// Within one parseBytes() call, property events come before the packets that follow them in the
// file: the header's properties, then the data offset ("doff") and the ready-to-produce-packets
// event ("redy"), then packet batches. A packet is never split across callbacks.

#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <memory>

namespace ondabar::audio {

class AudioFileStream;

// Property ids (four-character codes).
inline constexpr uint32_t kStreamPropertyReadyToProducePackets = fourCC("redy"); // uint32_t, 1
inline constexpr uint32_t kStreamPropertyFileFormat = fourCC("ffmt");            // uint32_t file type code
inline constexpr uint32_t kStreamPropertyDataFormat = fourCC("dfmt");           // AudioStreamBasicDescription
inline constexpr uint32_t kStreamPropertyFormatList = fourCC("flst");           // AudioFormatListItem[]
inline constexpr uint32_t kStreamPropertyMagicCookieData = fourCC("mgic");      // bytes
inline constexpr uint32_t kStreamPropertyAudioDataByteCount = fourCC("bcnt");   // uint64_t
inline constexpr uint32_t kStreamPropertyAudioDataPacketCount = fourCC("pcnt"); // uint64_t
inline constexpr uint32_t kStreamPropertyMaximumPacketSize = fourCC("psze");    // uint32_t
inline constexpr uint32_t kStreamPropertyDataOffset = fourCC("doff");           // int64_t
inline constexpr uint32_t kStreamPropertyPacketSizeUpperBound = fourCC("pkub"); // uint32_t
inline constexpr uint32_t kStreamPropertyBitRate = fourCC("brat");              // uint32_t, bits/s
inline constexpr uint32_t kStreamPropertyPacketTableInfo = fourCC("pnfo");      // StreamPacketTableInfo
// The title of what follows, from the stream's own tags (a chained Ogg stream's comment header,
// an MPEG transport stream's ID3 timed metadata): UTF-8 text and a terminating NUL, "Artist -
// Title" where both are named, empty where the stream clears its title. Raised between the
// packets before it and the packets it names.
inline constexpr uint32_t kStreamPropertyStreamTitle = fourCC("titl"); // bytes

// Gapless information: the frames that are audio, and the encoder's padding at both ends.
struct StreamPacketTableInfo {
    int64_t validFrames = 0;
    int32_t primingFrames = 0;
    int32_t remainderFrames = 0;
};
static_assert(sizeof(StreamPacketTableInfo) == 16);

// Status codes of the stream (AudioStatus values).
inline constexpr AudioStatus kStreamErrorUnsupportedFileType = static_cast<AudioStatus>(fourCC("typ!"));
inline constexpr AudioStatus kStreamErrorUnsupportedDataFormat = static_cast<AudioStatus>(fourCC("fmt!"));
inline constexpr AudioStatus kStreamErrorUnsupportedProperty = static_cast<AudioStatus>(fourCC("prp!"));
inline constexpr AudioStatus kStreamErrorBadPropertySize = static_cast<AudioStatus>(fourCC("siz!"));
inline constexpr AudioStatus kStreamErrorInvalidPacketOffset = static_cast<AudioStatus>(fourCC("pkt!"));
inline constexpr AudioStatus kStreamErrorInvalidFile = static_cast<AudioStatus>(fourCC("inv!"));
inline constexpr AudioStatus kStreamErrorValueUnknown = static_cast<AudioStatus>(fourCC("unk!"));
inline constexpr AudioStatus kStreamErrorDataUnavailable = static_cast<AudioStatus>(fourCC("dat!"));
inline constexpr AudioStatus kStreamErrorIllegalOperation = static_cast<AudioStatus>(fourCC("ill!"));

// parseBytes() flags: the bytes do not continue the previous ones (the caller repositioned).
inline constexpr uint32_t kStreamParseFlagDiscontinuity = 1;
// seek() out flags: the byte offset is an estimate (no exact packet table).
inline constexpr uint32_t kStreamSeekFlagOffsetIsEstimated = 1;
// Property listener flags (in/out): the value is kept by the stream and may be read at any time
// later; the listener may set kStreamPropertyFlagCacheProperty to ask for that. Every property of
// this stream is kept, so kStreamPropertyFlagPropertyIsCached is always set on the way in.
inline constexpr uint32_t kStreamPropertyFlagPropertyIsCached = 1;
inline constexpr uint32_t kStreamPropertyFlagCacheProperty = 2;

// Called when a property's value becomes known or changes. Runs inside parseBytes() on its
// thread; may call getPropertyInfo()/getProperty() on `stream`; must not block for long.
using StreamPropertyListener = void (*)(void* clientData, AudioFileStream* stream, uint32_t propertyId,
                                        uint32_t* ioFlags);
// Called with a batch of whole packets. `data` holds numberBytes bytes; packetDescriptions (one
// per packet, offsets relative to `data`) is null for constant-size packets such as linear PCM.
// The memory is valid only during the call. Runs inside parseBytes() on its thread.
using StreamPacketsCallback = void (*)(void* clientData, uint32_t numberBytes, uint32_t numberPackets,
                                       const void* data,
                                       const AudioStreamPacketDescription* packetDescriptions);

// Where and why a stream stopped parsing.
struct StreamParseFailure {
    AudioStatus status = kAudioOK; // kAudioOK while the stream has not failed
    int64_t byteOffset = 0;        // the stream offset of the first byte concerned
    const char* parser = "";       // the container parser's name ("wav", "mp4", ...), or "stream"
    const char* reason = "";       // what was wrong, a short phrase
};

class AudioFileStream {
public:
    // Creates a stream. fileTypeHint is a file type code (kFileType...) or 0. Fails with
    // kStreamErrorIllegalOperation when a callback is null.
    static AudioStatus open(void* clientData, StreamPropertyListener propertyListener,
                            StreamPacketsCallback packetsCallback, uint32_t fileTypeHint,
                            std::unique_ptr<AudioFileStream>& out);

    virtual ~AudioFileStream() = default;
    AudioFileStream(const AudioFileStream&) = delete;
    AudioFileStream& operator=(const AudioFileStream&) = delete;

    // Parses `size` bytes. Returns kAudioOK, or an error when the data cannot be parsed
    // (kStreamErrorUnsupportedFileType, kStreamErrorUnsupportedDataFormat, kStreamErrorInvalidFile).
    // After an error the stream stays in that error and returns it again for later bytes. The
    // error is logged once, with the parser, the reason and the byte offset (see failure()).
    virtual AudioStatus parseBytes(uint32_t size, const void* data, uint32_t flags) = 0;

    // Where and why parsing stopped; status kAudioOK while it has not.
    virtual StreamParseFailure failure() const { return {}; }

    // Bytes fed that the parser has not used yet: the start of a packet (or of a header) that
    // waits for the rest. Non-zero after a parseBytes call means the next packet began in the
    // bytes fed so far.
    virtual uint64_t unusedByteCount() const { return 0; }

    // Byte offset, from the start of the audio data, of packet `packetOffset`. Sets
    // kStreamSeekFlagOffsetIsEstimated in *ioFlags when the offset is not exact. The next bytes
    // fed are taken to start at a packet boundary at (or, when estimated, near) that offset.
    virtual AudioStatus seek(int64_t packetOffset, int64_t* outDataByteOffset, uint32_t* ioFlags) = 0;

    // Size of a property's value and whether it can be written (never, here).
    // kStreamErrorUnsupportedProperty for unknown ids, kStreamErrorValueUnknown for known ids
    // whose value is not known yet.
    virtual AudioStatus getPropertyInfo(uint32_t propertyId, uint32_t* outSize, bool* outWritable) = 0;

    // Copies a property's value. Fixed-size values need *ioSize at least their size
    // (kStreamErrorBadPropertySize otherwise); variable-size values (magic cookie, format list)
    // copy as much as fits (whole items of a list). *ioSize is set to the bytes copied.
    virtual AudioStatus getProperty(uint32_t propertyId, uint32_t* ioSize, void* outData) = 0;

protected:
    AudioFileStream() = default;
};

} // namespace ondabar::audio
