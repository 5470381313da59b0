#pragma once

// The interface between AudioFileStream and the parser of one container format. The stream
// buffers the bytes it is fed and hands the parser everything not yet used, from the first
// unused byte on; the parser uses up what it can, and reports properties and packets through a
// ParserOutput. Because the parser only ever sees the bytes in file order and decides from their
// content alone, any chunking of the input gives the same results. A leading ID3v2 tag is
// skipped by the stream itself before it chooses the parser, so a parser may start at a stream
// offset other than 0.
//
// Thread contract: a parser is driven by its stream only, on the stream's thread, from inside
// AudioFileStream::parseBytes() and seek(); it never calls back later.

#include "platform/audio/AudioFileStream.h"
#include "platform/audio/AudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ondabar::audio {

// The most bytes a parser may ask the stream to hold at once (a header box, a packet table).
// Anything larger must be skipped or read piecewise; asking for more fails the stream with
// kStreamErrorInvalidFile.
inline constexpr size_t kMaxBufferedBytes = 16u << 20;

// Where a parser reports what it found. Implemented by AudioFileStream.
class ParserOutput {
public:
    // Stores a property value and raises its property event, unless the same value is already
    // stored. Packets collected before it are delivered first, so the listener sees events and
    // packets in file order. Empty values, values above kMaxBufferedBytes, and known fixed-size properties
    // given with another size, are refused (returns false). Ids beyond the kStreamProperty... ones are kept
    // too and read back as plain bytes.
    virtual bool setProperty(uint32_t propertyId, const void* value, uint32_t sizeBytes) = 0;
    virtual bool hasProperty(uint32_t propertyId) const = 0;

    // A packet with its own description (variable-size or compressed packets). variableFrames is
    // the packet's frame count when packets differ in it, else 0. The bytes are copied into the
    // current batch; a batch is delivered when it is full, before the next property event, and at
    // the end of every parseBytes() call.
    virtual void addPacket(const uint8_t* data, uint32_t sizeBytes, uint32_t variableFrames = 0) = 0;
    // Constant-size packets (linear PCM frames), delivered without descriptions. Goes out as one
    // batch (straight from the caller's memory, after the pending batch).
    virtual void addConstantSizePackets(const uint8_t* data, uint32_t packetCount,
                                        uint32_t bytesPerPacket) = 0;
    // Delivers the pending batch now.
    virtual void flushPackets() = 0;

    // Typed helpers for the common properties.
    void setFileFormat(uint32_t fileType) {
        setProperty(kStreamPropertyFileFormat, &fileType, sizeof fileType);
    }
    void setDataFormat(const AudioStreamBasicDescription& format) {
        setProperty(kStreamPropertyDataFormat, &format, sizeof format);
    }
    void setFormatList(std::span<const AudioFormatListItem> items) {
        setProperty(kStreamPropertyFormatList, items.data(),
                    static_cast<uint32_t>(items.size() * sizeof(AudioFormatListItem)));
    }
    void setMagicCookie(std::span<const uint8_t> cookie) {
        setProperty(kStreamPropertyMagicCookieData, cookie.data(), static_cast<uint32_t>(cookie.size()));
    }
    void setPacketTableInfo(const StreamPacketTableInfo& info) {
        setProperty(kStreamPropertyPacketTableInfo, &info, sizeof info);
    }
    // The same, for a stream known to decode to `totalFrames` frames: figures that claim more
    // priming, padding or audio than that are cut to fit (one log line naming `parser`), so the
    // priming never runs past the decode and the valid frames never past what follows it.
    void setPacketTableInfo(StreamPacketTableInfo info, int64_t totalFrames, const char* parser);
    void setAudioDataByteCount(uint64_t bytes) {
        setProperty(kStreamPropertyAudioDataByteCount, &bytes, sizeof bytes);
    }
    void setAudioDataPacketCount(uint64_t packets) {
        setProperty(kStreamPropertyAudioDataPacketCount, &packets, sizeof packets);
    }
    void setMaximumPacketSize(uint32_t bytes) {
        setProperty(kStreamPropertyMaximumPacketSize, &bytes, sizeof bytes);
    }
    void setPacketSizeUpperBound(uint32_t bytes) {
        setProperty(kStreamPropertyPacketSizeUpperBound, &bytes, sizeof bytes);
    }
    void setBitRate(uint32_t bitsPerSecond) {
        setProperty(kStreamPropertyBitRate, &bitsPerSecond, sizeof bitsPerSecond);
    }
    // The absolute file offset of the first audio byte; report it before the first packet.
    void setDataOffset(int64_t offsetBytes) {
        setProperty(kStreamPropertyDataOffset, &offsetBytes, sizeof offsetBytes);
    }
    // Marks the end of the header: report after the data format and the data offset. The stream
    // raises it by itself before the first packet if the parser has not.
    void setReadyToProducePackets() {
        const uint32_t one = 1;
        setProperty(kStreamPropertyReadyToProducePackets, &one, sizeof one);
    }

protected:
    virtual ~ParserOutput() = default;
};

// What a parser found wrong, and where: a short phrase (static text) and the first byte it
// concerns (a pointer into the bytes of the parse() call; null for their first byte). The stream
// turns the pointer into a stream offset and logs the failure, once.
struct ParseError {
    const char* reason = nullptr;
    const uint8_t* at = nullptr;
};

// What one parse() call did.
struct ParseStep {
    // Bytes of `data` used up; the stream drops them.
    size_t consumedBytes = 0;
    // Further bytes to drop after the consumed ones, which may lie beyond the bytes given (a tag,
    // an unknown chunk, a region of no interest); they are never buffered.
    uint64_t skipBytes = 0;
    // With nothing consumed or skipped: call again once this many bytes (from data[0]) are
    // buffered. 0 means "any more". At most kMaxBufferedBytes.
    size_t neededBytes = 0;
    // Non-zero fails the stream with this status (kStreamErrorInvalidFile, ...), for the reason
    // and at the place `error` gives.
    AudioStatus status = kAudioOK;
    ParseError error;

    // "Call again once `bytes` bytes are buffered."
    static ParseStep need(size_t bytes) {
        ParseStep step;
        step.neededBytes = bytes;
        return step;
    }
    // "The stream fails with `status`", because of `reason`, at `at` (see ParseError).
    static ParseStep fail(AudioStatus status, const char* reason, const uint8_t* at = nullptr) {
        ParseStep step;
        step.status = status;
        step.error = {reason, at};
        return step;
    }
    static ParseStep fail(AudioStatus status, const ParseError& error) {
        return fail(status, error.reason, error.at);
    }
    // Without a reason the failure is placed at data[0] and logged as unparsable data; give one.
    static ParseStep fail(AudioStatus status) { return fail(status, nullptr, nullptr); }
    // "`bytes` bytes are used up."
    static ParseStep consumed(size_t bytes) {
        ParseStep step;
        step.consumedBytes = bytes;
        return step;
    }
};

class ContainerParser {
public:
    virtual ~ContainerParser() = default;

    // Parses from the first unused byte: `data` holds `size` bytes starting at absolute stream
    // offset `streamOffset` (the file offset while the input is the file from its start). The
    // stream calls again while the parser makes progress; a step that consumes and skips nothing
    // waits for more bytes.
    virtual ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) = 0;

    // Byte offset of a packet from the start of the audio data; the next bytes fed start there
    // (exact) or near there (estimated: the parser must find the next packet boundary itself).
    // Returns kStreamErrorDataUnavailable before the header is parsed and
    // kStreamErrorInvalidPacketOffset for a packet outside the stream.
    virtual AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) = 0;

    // The next bytes do not continue the previous ones (parse flag discontinuity): drop partial
    // state and find the next packet boundary.
    virtual void discontinuity() = 0;
};

// Result of looking at the first bytes of a stream.
enum class SniffResult { NoMatch, Match, NeedMoreData };

// A file type a container parser reads, with the names it goes by outside: the file name
// extensions (lower case, without the dot) and the media types servers label it with, each a list
// separated by blanks (empty: none). The first media type is the one to label such files with.
// One code may appear in more than one entry, to give some of its extensions another label.
struct ContainerFileType {
    uint32_t code; // kFileType...
    std::string_view extensions = {};
    std::string_view mimeTypes = {};
};

// One container parser known to the stream. See ContainerParserRegistry.cpp, which lists them.
struct ContainerParserEntry {
    const char* name;
    // A signature at offset 0 ("RIFF", "FORM", "caff", "ftyp" at 4, "OggS", "fLaC") that wins over
    // any hint. Null for formats found by a sync word only.
    SniffResult (*sniffSignature)(const uint8_t* data, size_t size);
    // For sync-word formats (MPEG audio, ADTS, AC-3): whether a frame starts at data[0] and is
    // confirmed by what follows. Used to find the format when there is no usable hint. Null for
    // signature formats.
    SniffResult (*sniffSync)(const uint8_t* data, size_t size);
    std::unique_ptr<ContainerParser> (*create)(uint32_t fileType);
    // The file types (hints) that choose this parser, with their names; at least one. The first
    // is the one a parser found by its bytes alone is made with.
    std::vector<ContainerFileType> fileTypes;
};

// Every known parser, in the order they are tried.
std::span<const ContainerParserEntry> containerParsers();

// Helper for the table: makes a parser of type T, constructed from the chosen file type.
template <typename T> std::unique_ptr<ContainerParser> makeContainerParser(uint32_t fileType) {
    return std::make_unique<T>(fileType);
}

} // namespace ondabar::audio
