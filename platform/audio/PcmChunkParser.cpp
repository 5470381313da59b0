/*
 * Walks a chunked PCM file as a state machine that handles one header or chunk per call and asks
 * for more bytes while a piece is incomplete. The state advances only when the subclass hook for
 * that piece succeeds. The format chunk must come before the data chunk, whose start hands control
 * to region_ for the rest of the input.
 */
#include "platform/audio/PcmChunkParser.h"

namespace ondabar::audio {

ParseStep PcmChunkParser::parse(const uint8_t* data, size_t size, int64_t streamOffset, ParserOutput& out) {
    switch (state_) {
    case State::FileHeader: {
        if (size < 12)
            return ParseStep::need(12);
        const ParseStep step = readFileHeader(data);
        if (step.status == kAudioOK)
            state_ = State::ChunkHeader;
        return step;
    }
    case State::ChunkHeader: {
        if (size < 8)
            return ParseStep::need(8);
        const ChunkHeader chunk = readChunkHeader(data);
        ParseStep step = ParseStep::consumed(8);
        if (chunk.tag == formatChunkTag()) {
            if (chunk.sizeBytes < minFormatChunkBytes() || chunk.sizeBytes > kMaxFormatChunkBytes)
                return ParseStep::fail(kStreamErrorInvalidFile, "a format chunk of impossible size",
                                       data + 4);
            // An odd chunk is followed by a pad byte, read along with it: 17 becomes 18.
            chunkBytes_ = chunk.sizeBytes + (chunk.sizeBytes & 1);
            state_ = State::FormatChunk;
        } else if (chunk.tag == dataChunkTag()) {
            if (!haveFormat_)
                return ParseStep::fail(kStreamErrorInvalidFile,
                                       "the audio data comes before the format chunk", data);
            chunkBytes_ = chunk.sizeBytes;
            state_ = State::DataHeader;
            // With no data header to wait for, the audio begins in this same step.
            if (dataHeaderBytes() == 0)
                return parseDataHeader(data + 8, streamOffset + 8, out, step);
        } else {
            // Any other chunk, whatever size it claims, is skipped without being buffered.
            step.skipBytes = uint64_t{chunk.sizeBytes} + (chunk.sizeBytes & 1);
        }
        return step;
    }
    case State::FormatChunk: {
        if (size < chunkBytes_)
            return ParseStep::need(chunkBytes_);
        const ParseStep step = readFormatChunk(data, chunkBytes_);
        if (step.status == kAudioOK) {
            haveFormat_ = true;
            state_ = State::ChunkHeader;
        }
        return step;
    }
    case State::DataHeader:
        if (size < dataHeaderBytes())
            return ParseStep::need(dataHeaderBytes());
        return parseDataHeader(data, streamOffset, out, {});
    case State::Data:
        return region_.parse(data, size, out);
    }
    return {};
}

ParseStep PcmChunkParser::parseDataHeader(const uint8_t* data, int64_t streamOffset, ParserOutput& out,
                                          ParseStep before) {
    ParseStep step = beginData(data, streamOffset, chunkBytes_, out);
    if (step.status != kAudioOK)
        return step;
    state_ = State::Data;
    // Adds the 8-byte chunk header when it was read in the same call; otherwise `before` is empty.
    step.consumedBytes += before.consumedBytes;
    return step;
}

} // namespace ondabar::audio
