#pragma once

// Reading the movie box of an MP4 file: the first audio track's format, decoder configuration,
// packet table and gapless information.

#include "platform/audio/Mp4Parser.h"
#include "platform/audio/ParserBytes.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace ondabar::audio::mp4 {

// The big-endian readers under the names the box code has always used.
inline uint32_t be32(const uint8_t* p) {
    return readBE32(p);
}
inline uint64_t be64(const uint8_t* p) {
    return readBE64(p);
}
inline uint16_t be16(const uint8_t* p) {
    return readBE16(p);
}

// The header of a top-level box at the start of a stream's bytes: its whole size (unknown when
// `toEnd`: a size of 0 runs to the end of the stream), type and header length (8, or 16 with a
// 64-bit size).
struct StreamBoxHeader {
    uint64_t boxBytes = 0;
    uint32_t type = 0;
    size_t headerBytes = 8;
    bool toEnd = false;
};

// Reads the header of the box at `data`. Returns the parser's step when it cannot: the bytes the
// header needs, or a failure for a box smaller than its header.
inline std::optional<ParseStep> readStreamBoxHeader(const uint8_t* data, size_t size,
                                                    StreamBoxHeader& header) {
    if (size < 8)
        return ParseStep::need(8);
    header.boxBytes = be32(data);
    header.type = be32(data + 4);
    header.headerBytes = 8;
    if (header.boxBytes == 1) {
        if (size < 16)
            return ParseStep::need(16);
        header.boxBytes = be64(data + 8);
        header.headerBytes = 16;
    }
    header.toEnd = header.boxBytes == 0;
    if (!header.toEnd && header.boxBytes < header.headerBytes)
        return ParseStep::fail(kStreamErrorInvalidFile, "a box smaller than its header", data);
    return std::nullopt;
}

// One box found inside a parent's payload: its type and its own payload.
struct Box {
    uint32_t type = 0;
    std::span<const uint8_t> payload;
};

// Calls f(box) for each box in `data`, in order; stops at the first malformed header. A size of 0
// runs to the end of `data`, a size of 1 takes the 64-bit size that follows.
template <typename F> void forEachBox(std::span<const uint8_t> data, F&& f) {
    while (data.size() >= 8) {
        uint64_t size = readBE32(data.data());
        const uint32_t type = readBE32(data.data() + 4);
        size_t header = 8;
        if (size == 1) {
            if (data.size() < 16)
                return;
            size = readBE64(data.data() + 8);
            header = 16;
        } else if (size == 0) {
            size = data.size();
        }
        if (size < header || size > data.size())
            return;
        f(Box{type, data.subspan(header, static_cast<size_t>(size) - header)});
        data = data.subspan(static_cast<size_t>(size));
    }
}

// The first box of `type` in `data`.
std::optional<Box> child(std::span<const uint8_t> data, uint32_t type);
inline std::optional<Box> child(std::span<const uint8_t> data, const char (&type)[5]) {
    return child(data, fourCC(type));
}
// The box at the end of a path of types, each inside the one before.
std::optional<Box> path(std::span<const uint8_t> data, std::initializer_list<uint32_t> types);
std::optional<Box> path(std::span<const uint8_t> data, std::initializer_list<const char*> types);

// The first sample entry (mp4a or alac) of an stsd box's payload: the track's format and its
// decoder configuration (`track.format`, `track.cookie`).
AudioStatus readSampleEntry(std::span<const uint8_t> stsd, Mp4Parser::Track& track, ParseError& error);

// Fills `track` from the payload of a moov box. Returns kStreamErrorUnsupportedDataFormat when no
// audio track of a supported format is found, kStreamErrorInvalidFile for broken tables.
AudioStatus readAudioTrack(std::span<const uint8_t> moov, Mp4Parser::Track& track);
// The same, saying why and where (a pointer into `moov`) it failed.
AudioStatus readAudioTrack(std::span<const uint8_t> moov, Mp4Parser::Track& track, ParseError& error);

} // namespace ondabar::audio::mp4
