#pragma once

// From compressed bytes to canonical PCM: the audio file stream parser with its property
// listener and packets callback, the one converter (made, kept or remade by format, given the
// stream's magic cookie) with its input procedure, and the decoding of each packet batch into the
// room its client gives. The player, the parse/decode benchmark, the converter fuzz target and
// the decoding tests all decode through this one class; what each does with the stream's
// properties and where the PCM goes is its client's.
//
// Threads. A PacketDecoder belongs to one thread (the player's playback thread). The client's
// callbacks run on it, inside parseBytes (or handleAudioPackets when a caller hands packets over
// itself), one at a time.
//
// How one batch is decoded: the whole batch is offered to the converter in the first call of the
// input procedure; every later call for that batch answers kInputExhaustedStatus, which ends the
// fill without error and keeps the converter's state for the next batch. The client reserves
// room (one or two runs of frames: a ring buffer's free region wraps) before each pass and is
// told how many frames each pass produced.
//
// Gapless trimming happens here, on the frames each pass produced and before the client sees
// them: the stream's packet table (kStreamPropertyPacketTableInfo) gives the window of its
// decoded timeline that is audio (GaplessTrim.h); the priming before it and the padding after it
// (also what the drain at the end of the data produces past it) never reach the client. Every
// user of the decoder (player, benchmarks, fuzz targets, tests) gets the same trimmed audio.

#include "engine/GaplessTrim.h"
#include "engine/PcmRingBuffer.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFileStream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace ondabar {

class PacketDecoderClient {
public:
    // ---- Stream properties (inside parseBytes) ----
    // Every property event, first (for recording).
    virtual void propertyReported(uint32_t propertyId) { (void)propertyId; }
    virtual void audioDataByteCountReported(uint64_t byteCount) { (void)byteCount; }
    // The audio packets begin at `offset`; packets follow.
    virtual void dataOffsetReported(int64_t offset) = 0;
    // The stream's data format, with its packet size bound (the upper bound the stream gives,
    // else its maximum packet size, else 2048 bytes). The client records it and makes sure a
    // converter exists for the format it decodes with (createAudioConverter).
    virtual void dataFormatReported(const audio::AudioStreamBasicDescription& format,
                                    uint32_t packetBufferSize) = 0;
    // The first HE-AAC item ("aach", then "aacp" in list order) of a format list.
    virtual void formatListItemChosen(const audio::AudioStreamBasicDescription& format) { (void)format; }
    // The stream's gapless information (its priming, padding and valid frames, in source frames),
    // which the decoder trims by.
    virtual void packetTableInfoReported(const audio::StreamPacketTableInfo& info) { (void)info; }
    // The stream names the title of what follows (kStreamPropertyStreamTitle, as raw text): the
    // packets before it have been decoded.
    virtual void streamTitleReported(std::string_view title) { (void)title; }

    // ---- Packets ----
    // Every batch as the parser hands it, first (for recording).
    virtual void packetsReported(uint32_t numberBytes, uint32_t numberPackets, const void* data,
                                 const audio::AudioStreamPacketDescription* descriptions) {
        (void)numberBytes, (void)numberPackets, (void)data, (void)descriptions;
    }
    // Whether the batch is decoded; false drops it. Asked only when there is a converter.
    virtual bool acceptsPackets() = 0;
    // The batch is decoded: its packets' descriptions (null for constant-size packets).
    virtual void packetsAccepted(uint32_t numberPackets,
                                 const audio::AudioStreamPacketDescription* descriptions) {
        (void)numberPackets, (void)descriptions;
    }
    // Room for the next pass, in canonical frames; may wait for it. False abandons the rest of
    // the batch.
    virtual bool reserveFrames(PcmRegion& room) = 0;
    // The pass wrote `frames` frames into the room last reserved (its first run, then its second).
    virtual void commitFrames(uint32_t frames) = 0;

    // ---- Failures ----
    // The converter could not be made, or refused the stream's magic cookie.
    virtual void converterFailed(audio::AudioStatus status) = 0;
    // A conversion failed; the frames of that pass were not committed.
    virtual void conversionFailed(audio::AudioStatus status) = 0;

protected:
    ~PacketDecoderClient() = default;
};

class PacketDecoder {
public:
    // What the input procedure answers once it has handed over its batch: no more input for
    // this fill, not an error.
    static constexpr audio::AudioStatus kInputExhaustedStatus = 100;

    explicit PacketDecoder(PacketDecoderClient& client);
    ~PacketDecoder();
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    // ---- The parser (audioFileStream) ----
    // Opens a parser for a new stream (closing any open one) with the data source's file type
    // hint; the status of AudioFileStream::open. With `trimsGapless` false the stream's gapless
    // figures are not applied (a live stream: the tag it begins with is not its own).
    audio::AudioStatus openStream(uint32_t fileTypeHint, bool trimsGapless = true);
    void closeStream();
    bool hasStream() const { return audioFileStream_ != nullptr; }
    // Feeds bytes to the open parser; its callbacks run inside.
    audio::AudioStatus parseBytes(uint32_t size, const void* bytes, uint32_t flags = 0);
    // The open parser's packet table (AudioFileStream::seek); kStreamErrorIllegalOperation
    // without a parser.
    audio::AudioStatus seek(int64_t packet, int64_t* outDataByteOffset, uint32_t* ioFlags);
    audio::AudioFileStream* audioFileStream() { return audioFileStream_.get(); }
    // Whether the open parser holds the start of a packet it has not delivered (its bytes fed,
    // the rest not yet).
    bool holdsPartialPacket() const { return audioFileStream_ && audioFileStream_->unusedByteCount() > 0; }

    // ---- The converter (audioConverterRef) ----
    // Makes sure the converter converts `sourceFormat` to the canonical format: one of the same
    // format is only reset (consecutive items share it); otherwise a new one is made and given
    // the parser's magic cookie (ADTS streams carry none). Failures reach converterFailed; the
    // format of a failed creation is not kept, so the next item of it tries again.
    void createAudioConverter(const audio::AudioStreamBasicDescription& sourceFormat);
    void destroyAudioConverter();
    // Discards the converter's buffered input and output (a jump in the input).
    void resetConverter();
    audio::AudioConverter* audioConverterRef() { return audioConverterRef_.get(); }
    // The input format the current converter was made for (all zero before the first).
    const audio::AudioStreamBasicDescription& audioConverterAudioStreamBasicDescription() const {
        return audioConverterAudioStreamBasicDescription_;
    }

    // ---- Decoding ----
    // Decodes one batch through the converter into the room the client gives; returns when the
    // batch is used up, dropped, abandoned or failed. The parser's packets callback calls it;
    // callers that have packets without a parser may call it themselves.
    void handleAudioPackets(const void* data, uint32_t numberBytes, uint32_t numberPackets,
                            const audio::AudioStreamPacketDescription* packetDescriptions);
    // The end of the converter's input (the end of an item's data, or of a stream before a
    // discontinuity): what the decoder and its resampler still hold is decoded into the client's
    // room like a batch, so the last milliseconds of the stream are not lost. The converter then
    // starts afresh with the next input. Asks the client as a batch does (acceptsPackets).
    // The padding past the stream's audio is cut from what the drain produces too.
    void drain();
    // Drops the next `frames` frames of audio before they reach the client (a seek by time landed
    // before its target: what lies before the target is not played); 0 cancels what is left.
    // It outlasts a new parser (the seek's stream opens after it). The frames kept of a pass
    // move to the start of its room.
    void dropDecodedFrames(uint64_t frames) { framesToDrop_ = frames; }
    uint64_t framesToDrop() const { return framesToDrop_; }

    // ---- Gapless trimming ----
    // The open stream's window of audio on its decoded timeline, from its packet table and the
    // converter's input rate (known once the format is); no trimming without either.
    const GaplessWindow& gaplessWindow();
    // The converter was reset and the bytes that follow begin at canonical frame `position` of
    // the stream's decoded timeline (a seek by bytes): nothing before `keepFrom` (nor the
    // priming) is kept. With `positionExact` the padding is still cut where the audio ends; a
    // position that is only estimated leaves the padding in, so no audio is cut on a guess.
    void restartAt(uint64_t position, uint64_t keepFrom, bool positionExact);
    // The canonical frame of the decoded timeline the next decoded frame is.
    uint64_t decodedPosition() const { return position_; }
    // Records one stream property through the client (the parser's property listener).
    void handlePropertyChangeForFileStream(audio::AudioFileStream* stream, uint32_t propertyId);

private:
    static void fileStreamPropertyListener(void* clientData, audio::AudioFileStream* stream,
                                           uint32_t propertyId, uint32_t* ioFlags);
    static void fileStreamPacketsCallback(void* clientData, uint32_t numberBytes, uint32_t numberPackets,
                                          const void* data,
                                          const audio::AudioStreamPacketDescription* descriptions);
    static audio::AudioStatus
    converterInputCallback(audio::AudioConverter* converter, uint32_t* ioNumberDataPackets,
                           audio::AudioBufferList* ioData,
                           audio::AudioStreamPacketDescription** outPacketDescriptions, void* userData);
    void handleDataFormat(audio::AudioFileStream* stream);
    // Trims the `produced` frames of a pass in `room` to the window (and the frames still to
    // drop), moving the kept ones to the start of the room; answers how many were kept.
    uint32_t trimFrames(const PcmRegion& room, uint32_t produced);
    void handleFormatList(audio::AudioFileStream* stream);

    PacketDecoderClient& client_;
    std::unique_ptr<audio::AudioFileStream> audioFileStream_;
    uint32_t fileTypeHint_ = 0;
    std::unique_ptr<audio::AudioConverter> audioConverterRef_;
    audio::AudioStreamBasicDescription audioConverterAudioStreamBasicDescription_{};
    uint64_t framesToDrop_ = 0;
    // Gapless trimming of the open stream (reset by openStream).
    std::optional<audio::StreamPacketTableInfo> packetTableInfo_;
    GaplessWindow window_;
    bool windowKnown_ = false;
    bool trimsGapless_ = true;
    uint64_t position_ = 0;  // the decoded timeline's frame the next produced frame is
    uint64_t keepFrom_ = 0;  // nothing before it is kept (the priming, a seek's pre-roll)
    bool endApplies_ = true; // the position is exact, so the window's end is where the audio ends
    bool shortAudioLogged_ = false;
};

} // namespace ondabar
