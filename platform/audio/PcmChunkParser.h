#pragma once

// The chunk walk shared by RIFF WAVE and AIFF: a 12-byte file header, then chunks of an 8-byte
// header (a tag and a 32-bit size, padded to an even length). The format chunk is read whole, any
// other chunk before the audio data is skipped without being buffered, and the audio data is
// handed to a PcmDataRegion; everything after it is ignored. A subclass reads the bytes that
// differ: the file header, the byte order of the chunk headers, the format chunk and the header
// of the data chunk.

#include "platform/audio/ContainerParser.h"
#include "platform/audio/PcmDataRegion.h"

namespace ondabar::audio {

class PcmChunkParser : public ContainerParser {
public:
    ParseStep parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) final;
    AudioStatus seek(int64_t packetOffset, int64_t& outDataByteOffset, bool& outIsEstimated) final {
        return region_.seek(packetOffset, outDataByteOffset, outIsEstimated);
    }
    void discontinuity() final {}

protected:
    struct ChunkHeader {
        uint32_t tag = 0; // the four characters, big-endian
        uint32_t sizeBytes = 0;
    };
    // The largest format chunk read; a larger one is no format chunk.
    static constexpr uint32_t kMaxFormatChunkBytes = 1024;

    // Checks the 12-byte file header; a failure, or a step consuming 12 bytes.
    virtual ParseStep readFileHeader(const uint8_t* data) = 0;
    virtual ChunkHeader readChunkHeader(const uint8_t* data) const = 0;
    virtual uint32_t formatChunkTag() const = 0;
    virtual uint32_t dataChunkTag() const = 0;
    virtual uint32_t minFormatChunkBytes() const = 0;
    // Reads the format chunk's `sizeBytes` bytes into format_; a failure, or consumes them.
    virtual ParseStep readFormatChunk(const uint8_t* body, uint32_t sizeBytes) = 0;
    // Bytes of the data chunk before the audio, read by beginData (0: none).
    virtual uint32_t dataHeaderBytes() const = 0;
    // The data chunk starts at `data` (after its chunk header; dataHeaderBytes() available) at
    // `streamOffset`, holding `chunkBytes` bytes: begins region_ and returns the bytes to consume
    // and skip before the audio.
    virtual ParseStep beginData(const uint8_t* data, int64_t streamOffset, uint32_t chunkBytes,
                                ParserOutput& out) = 0;

    AudioStreamBasicDescription format_;
    PcmDataRegion region_;

private:
    enum class State { FileHeader, ChunkHeader, FormatChunk, DataHeader, Data };

    // beginData(), then the audio data; `before` counts the bytes consumed before `data`.
    ParseStep parseDataHeader(const uint8_t* data, int64_t streamOffset, ParserOutput& out, ParseStep before);

    State state_ = State::FileHeader;
    bool haveFormat_ = false;
    uint32_t chunkBytes_ = 0;
};

} // namespace ondabar::audio
