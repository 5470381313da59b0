#include "station/IcyMetadataWriter.h"

#include <algorithm>

namespace ondabar::station {

namespace {

constexpr size_t kMaxBlockBytes = 255 * 16;
constexpr std::string_view kFieldStart = "StreamTitle='";
constexpr std::string_view kFieldEnd = "';";
constexpr size_t kMaxTitleBytes = kMaxBlockBytes - kFieldStart.size() - kFieldEnd.size();

} // namespace

std::string icyStreamTitle(const std::string& artist, const std::string& title) {
    const std::string joined = artist.empty() ? title : title.empty() ? artist : artist + " - " + title;
    std::string out;
    out.reserve(joined.size());
    for (const char c : joined) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'') {
            out += "\xC2\xB4"; // ´, which Icecast keeps (its in-stream titles are Latin-1)
        } else if (c == ';') {
            out += ',';
        } else if (byte < 0x20 || byte == 0x7F) {
            out += ' ';
        } else {
            out += c;
        }
    }
    if (out.size() > kMaxTitleBytes) {
        // At a character's boundary: never just before a UTF-8 continuation byte.
        size_t cut = kMaxTitleBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    return out;
}

std::string icyHeaderText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    }
    return out;
}

std::string icyTitleBlock(std::string_view streamTitle) {
    std::string text = std::string(kFieldStart) + std::string(streamTitle.substr(0, kMaxTitleBytes)) +
                       std::string(kFieldEnd);
    const size_t units = (text.size() + 15) / 16;
    text.resize(units * 16, '\0');
    return static_cast<char>(units) + text;
}

IcyMetadataWriter::IcyMetadataWriter(uint32_t intervalBytes)
    : intervalBytes_(std::max<uint32_t>(intervalBytes, 1))
    , untilBlock_(intervalBytes_) {}

void IcyMetadataWriter::setTitle(std::string streamTitle) {
    if (!hasTitle_ || streamTitle != title_) {
        title_ = std::move(streamTitle);
        hasTitle_ = true;
        hasNewTitle_ = true;
    }
}

void IcyMetadataWriter::interleave(std::string_view audio, std::string& out) {
    while (!audio.empty()) {
        const size_t count = std::min<size_t>(untilBlock_, audio.size());
        out.append(audio.substr(0, count));
        audio.remove_prefix(count);
        untilBlock_ -= static_cast<uint32_t>(count);
        if (untilBlock_ == 0) {
            if (hasNewTitle_) {
                out += icyTitleBlock(title_);
                hasNewTitle_ = false;
            } else {
                out += '\0';
            }
            untilBlock_ = intervalBytes_;
        }
    }
}

} // namespace ondabar::station
