// Feeds arbitrary bytes through the ICY metadata demuxer, in arbitrary chunks, and every block it
// takes out (and the input itself) through the block parser. Nothing may crash; the demuxer never
// hands out more audio than it was given nor a block longer than a length byte allows, and every
// parsed title or URL is valid UTF-8 without control characters.
//
// Input: bytes 0-1 give the metadata interval (1 + big-endian value), byte 2 the chunk size
// (1 + value × 37); the rest is the stream.
#include "datasources/RPLIcyMetadata.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

void checkText(const std::optional<std::string>& text) {
    if (!text)
        return;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
    check(ondabar::isValidUtf8(bytes));
    for (const uint8_t c : bytes)
        check(c >= 0x20 && c != 0x7F);
}

void parse(std::span<const uint8_t> block) {
    if (const auto fields = ondabar::parseIcyMetadataBlock(block)) {
        check(ondabar::looksLikeIcyMetadata(block));
        checkText(fields->title);
        checkText(fields->url);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const uint32_t interval = 1 + ((uint32_t{data[0]} << 8) | data[1]);
    const size_t chunk = 1 + size_t{data[2]} * 37;
    const std::span<const uint8_t> stream(data + 3, size - 3);
    parse(stream);

    ondabar::RPLIcyMetadataDemuxer demuxer(interval);
    std::vector<std::vector<uint8_t>> blocks;
    size_t audio = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        std::vector<uint8_t> piece(stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunk));
        const size_t n = demuxer.demux(piece.data(), piece.size(), blocks);
        check(n <= piece.size());
        audio += n + demuxer.takeReturnedAudio().size();
    }
    check(audio <= stream.size());
    for (const auto& block : blocks) {
        check(!block.empty() && block.size() <= ondabar::RPLIcyMetadataDemuxer::kMaxBlockBytes &&
              block.size() % 16 == 0);
        parse(block);
    }
    return 0;
}
