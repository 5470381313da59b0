#pragma once

// In-stream metadata of ICY streams. A server that was asked for it ("Icy-MetaData: 1") and
// answers with "icy-metaint: N" puts a metadata block after every N audio bytes: one length byte
// L, then L × 16 bytes of text such as "StreamTitle='Artist - Song';StreamUrl='...';", padded
// with NUL bytes (L = 0: no change). The blocks are not audio: they are taken out of the byte
// stream before any parser sees it.

#include "datasources/RPLDataSource.h"
#include "datasources/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ondabar {

// The fields of one metadata block. `title` and `url` are present when the block names them,
// decoded to UTF-8 (text that is not valid UTF-8 is read as Latin-1) with control characters
// replaced by blanks, so a title is always safe to print.
struct RPLIcyMetadataFields {
    std::optional<std::string> title;
    std::optional<std::string> url;
};

// Parses the text of one block (its NUL padding included or not). A value runs from its opening
// quote to the "';" that is followed by the next field's "Name='" or by the end of the text, so
// quotes and semicolons inside titles survive. Nothing for a block that is not metadata text.
std::optional<RPLIcyMetadataFields> parseIcyMetadataBlock(std::span<const uint8_t> block);

// Whether a block's bytes look like metadata: text of the form "Name='...", NUL bytes only as
// trailing padding. An empty block always does.
bool looksLikeIcyMetadata(std::span<const uint8_t> block);

// Whether a block begins as metadata does ("Name='"), whatever follows: a damaged block of a
// stream that carries blocks, never a stretch of audio.
bool beginsLikeIcyMetadata(std::span<const uint8_t> block);

// Takes the metadata blocks out of the bytes of one response, however they are split across
// reads. Positions of the audio are not its business: it only removes blocks.
//
// A block that is not metadata text, before the stream has shown that it carries blocks (by one
// that looks like metadata, or begins like it), means the server announced an interval but sends
// no blocks: the demuxer then hands the bytes it had taken for a block back as audio (through
// `takeReturnedAudio`) and passes everything after them on untouched. Only a zero length byte is
// indistinguishable from audio; such a byte before the first real block is lost to the audio.
// Once the stream has shown its blocks, a block that is not metadata text (a NUL inside, bytes
// that are no text) is skipped by its length, and the interval goes on after it.
//
// Threads: none of its own; used on the data source's thread.
class RPLIcyMetadataDemuxer {
public:
    static constexpr size_t kMaxBlockBytes = 255 * 16;

    explicit RPLIcyMetadataDemuxer(uint32_t metadataInterval);

    // Removes the metadata from `data[0, size)` in place and answers how many audio bytes are left
    // at its front. Every complete non-empty block is appended to `blocks`; with `blockOffsets`,
    // the audio bytes of this call that come before each of them too (where the block sat).
    size_t demux(uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>& blocks,
                 std::vector<size_t>* blockOffsets = nullptr);

    // Audio bytes handed back after the demuxer found that the answer carries no blocks; they come
    // after the audio `demux` last answered and before any byte read later.
    std::vector<uint8_t> takeReturnedAudio() { return std::exchange(returnedAudio_, {}); }
    bool hasReturnedAudio() const { return !returnedAudio_.empty(); }
    // True once a block turned out not to be metadata: nothing is removed any more.
    bool passingThrough() const { return passThrough_; }
    // Blocks skipped because they are not metadata text, since the start.
    uint64_t skippedBlockCount() const { return skippedBlocks_; }
    uint32_t metadataInterval() const { return interval_; }

private:
    enum class State { kAudio, kLength, kBlock };

    uint32_t interval_;
    State state_ = State::kAudio;
    uint32_t audioLeft_;     // audio bytes before the next length byte
    size_t blockLength_ = 0; // bytes of the current block
    std::vector<uint8_t> block_;
    std::vector<uint8_t> returnedAudio_;
    bool passThrough_ = false;
    bool carriesBlocks_ = false; // a block looked like metadata, or began like it
    uint64_t skippedBlocks_ = 0;
};

} // namespace ondabar
