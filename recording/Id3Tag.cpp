#include "recording/Id3Tag.h"

#include <algorithm>
#include <string_view>

// Written here rather than with a tag library: three kinds of frame are all a recording needs,
// and a library would be mapped (with what it touches of the C++ runtime, about 1 MiB resident)
// by every run of the player, recording or not.

namespace ondabar::recording {

namespace {

constexpr uint8_t kUtf8 = 3; // the text encoding byte of ID3v2.4
constexpr size_t kHeaderBytes = 10;
constexpr uint32_t kSynchsafeLimit = 1u << 28;

void appendSynchsafe(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>((value >> 21) & 0x7F));
    out.push_back(static_cast<uint8_t>((value >> 14) & 0x7F));
    out.push_back(static_cast<uint8_t>((value >> 7) & 0x7F));
    out.push_back(static_cast<uint8_t>(value & 0x7F));
}

// One frame: its ID, its size (synchsafe in version 2.4), no flags, then `body`. Answers false
// when the body is too large for a frame.
bool appendFrame(std::vector<uint8_t>& out, std::string_view id, const std::vector<uint8_t>& body) {
    if (body.size() >= kSynchsafeLimit)
        return false;
    out.insert(out.end(), id.begin(), id.end());
    appendSynchsafe(out, static_cast<uint32_t>(body.size()));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

bool appendText(std::vector<uint8_t>& out, std::string_view id, const std::string& text) {
    if (text.empty())
        return true;
    std::vector<uint8_t> body{kUtf8};
    body.insert(body.end(), text.begin(), text.end());
    return appendFrame(out, id, body);
}

// A comment: the encoding, the language, an empty description (terminated), then the text.
bool appendComment(std::vector<uint8_t>& out, std::string_view text) {
    std::vector<uint8_t> body{kUtf8, 'e', 'n', 'g', 0};
    body.insert(body.end(), text.begin(), text.end());
    return appendFrame(out, "COMM", body);
}

} // namespace

std::vector<uint8_t> id3v2Tag(const TagFields& fields, size_t totalBytes) {
    if (totalBytes < kHeaderBytes || totalBytes - kHeaderBytes >= kSynchsafeLimit)
        return {};
    // The header: "ID3", version 2.4.0, no flags, and the size of the frames and the padding.
    std::vector<uint8_t> out{'I', 'D', '3', 4, 0, 0};
    appendSynchsafe(out, static_cast<uint32_t>(totalBytes - kHeaderBytes));
    const bool rendered =
        appendText(out, "TIT2", fields.title) && appendText(out, "TPE1", fields.artist) &&
        (!fields.partial ||
         appendComment(out,
                       "Partial recording: the stream was not recorded from the title's start to its end"));
    if (!rendered || out.size() > totalBytes)
        return {};
    out.resize(totalBytes, 0); // the padding
    return out;
}

} // namespace ondabar::recording
