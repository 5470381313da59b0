#include "datasources/RPLIcyMetadata.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ondabar {

namespace {

bool isAsciiLetter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isNameChar(char c) {
    return isAsciiLetter(static_cast<uint8_t>(c)) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The block without its NUL padding.
std::span<const uint8_t> withoutPadding(std::span<const uint8_t> block) {
    // NUL bytes inside the text stay, so that looksLikeIcyMetadata() can find them. A block of
    // nothing but NULs shrinks to an empty span.
    size_t n = block.size();
    while (n > 0 && block[n - 1] == 0)
        --n;
    return block.first(n);
}

// Whether a field "Name='" begins at `pos` (after blanks), or only blanks follow.
bool fieldOrEndFollows(std::string_view text, size_t pos) {
    while (pos < text.size() && isBlank(text[pos]))
        ++pos;
    if (pos == text.size())
        return true;
    // In "StreamTitle='It';s me';" the first "';" is followed by the name "s", but no "='" comes
    // after it, so that quote belongs to the title. An empty name does not count as a field
    // either.
    size_t end = pos;
    while (end < text.size() && isNameChar(text[end]))
        ++end;
    return end > pos && text.substr(end, 2) == "='";
}

} // namespace

bool beginsLikeIcyMetadata(std::span<const uint8_t> block) {
    if (block.empty() || !isAsciiLetter(block[0]))
        return false;
    size_t end = 1;
    while (end < block.size() && isNameChar(static_cast<char>(block[end])))
        ++end;
    return end + 1 < block.size() && block[end] == '=' && block[end + 1] == '\'';
}

bool looksLikeIcyMetadata(std::span<const uint8_t> block) {
    const auto text = withoutPadding(block);
    if (text.empty())
        return true;
    // The padding is already cut off, so a NUL found here lies inside the text.
    if (!isAsciiLetter(text[0]) || std::find(text.begin(), text.end(), uint8_t{0}) != text.end())
        return false;
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    return view.find("='") != std::string_view::npos;
}

std::optional<RPLIcyMetadataFields> parseIcyMetadataBlock(std::span<const uint8_t> block) {
    if (!looksLikeIcyMetadata(block))
        return std::nullopt;
    const auto bytes = withoutPadding(block);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    RPLIcyMetadataFields fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ';' || isBlank(text[i])))
            ++i;
        const size_t equals = text.find("='", i);
        if (equals == std::string_view::npos)
            break;
        const std::string_view name = text.substr(i, equals - i);
        const size_t valueStart = equals + 2;
        // The value ends at the first "';" that a field or the end follows.
        size_t valueEnd = std::string_view::npos;
        for (size_t q = text.find("';", valueStart); q != std::string_view::npos;
             q = text.find("';", q + 1)) {
            if (fieldOrEndFollows(text, q + 2)) {
                valueEnd = q;
                break;
            }
        }
        size_t next;
        if (valueEnd == std::string_view::npos) {
            // The last field without its semicolon: up to a closing quote, or to the end.
            size_t end = text.size();
            while (end > valueStart && isBlank(text[end - 1]))
                --end;
            valueEnd = end > valueStart && text[end - 1] == '\'' ? end - 1 : end;
            next = text.size();
        } else {
            next = valueEnd + 2;
        }
        const std::string_view value = text.substr(valueStart, valueEnd - valueStart);
        if (name == "StreamTitle")
            fields.title = titleText(value);
        else if (name == "StreamUrl")
            fields.url = titleText(value);
        i = next;
    }
    return fields;
}

// An interval of 0 is raised to 1, so at least one audio byte lies between two blocks. The buffer
// has room for the largest block and its length byte.
RPLIcyMetadataDemuxer::RPLIcyMetadataDemuxer(uint32_t metadataInterval)
    : interval_(std::max<uint32_t>(metadataInterval, 1))
    , audioLeft_(interval_) {
    block_.reserve(kMaxBlockBytes + 1);
}

size_t RPLIcyMetadataDemuxer::demux(uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>& blocks,
                                    std::vector<size_t>* blockOffsets) {
    if (passThrough_)
        return size;
    size_t read = 0;
    size_t written = 0;
    while (read < size) {
        switch (state_) {
        case State::kAudio: {
            const size_t n = std::min<size_t>(audioLeft_, size - read);
            if (written != read)
                std::memmove(data + written, data + read, n);
            written += n;
            read += n;
            audioLeft_ -= static_cast<uint32_t>(n);
            if (audioLeft_ == 0)
                state_ = State::kLength;
            break;
        }
        case State::kLength: {
            const uint8_t lengthByte = data[read++];
            blockLength_ = static_cast<size_t>(lengthByte) * 16;
            block_.assign(1, lengthByte);
            if (blockLength_ == 0) {
                state_ = State::kAudio;
                audioLeft_ = interval_;
            } else {
                state_ = State::kBlock;
            }
            break;
        }
        case State::kBlock: {
            const size_t n = std::min(blockLength_ + 1 - block_.size(), size - read);
            block_.insert(block_.end(), data + read, data + read + n);
            read += n;
            if (block_.size() < blockLength_ + 1)
                break;
            const std::span<const uint8_t> content(block_.data() + 1, blockLength_);
            // A block of padding only proves nothing: a stretch of silence looks the same.
            const bool text = !withoutPadding(content).empty();
            const bool metadata = looksLikeIcyMetadata(content);
            if (metadata || carriesBlocks_ || beginsLikeIcyMetadata(content)) {
                carriesBlocks_ = carriesBlocks_ || text;
                if (!metadata) {
                    ++skippedBlocks_;
                } else if (text) {
                    blocks.emplace_back(content.begin(), content.end());
                    if (blockOffsets)
                        blockOffsets->push_back(written);
                }
                state_ = State::kAudio;
                audioLeft_ = interval_;
                break;
            }
            // Not metadata: the server sends no blocks. What was taken for one is audio, and so is
            // everything after it.
            passThrough_ = true;
            std::vector<uint8_t> tail(block_);
            tail.insert(tail.end(), data + read, data + size);
            const size_t fit = std::min(tail.size(), size - written);
            std::memcpy(data + written, tail.data(), fit);
            written += fit;
            returnedAudio_.assign(tail.begin() + static_cast<std::ptrdiff_t>(fit), tail.end());
            block_.clear();
            return written;
        }
        }
    }
    return written;
}

} // namespace ondabar
