#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// In-stream titles of an ICY stream, as a listener asks for them with "Icy-MetaData: 1": after
// every `intervalBytes` bytes of audio (the "icy-metaint" of the answer) one metadata block, a
// length byte N and then N × 16 bytes of text padded with NULs. A block carries
// "StreamTitle='…';" once after each title change (the first one too), and is empty (N = 0)
// otherwise.

namespace ondabar::station {

// The text of a song's title as it may stand between the quotes of StreamTitle='…': "Artist -
// Title" (or the one that is not empty), with every quote and semicolon replaced (by ´ and ,)
// so no tag can end the field or add another one, control characters as blanks, and cut to what
// one block holds (at a character's boundary).
std::string icyStreamTitle(const std::string& artist, const std::string& title);

// Text for a header field of the stream (icy-name and the like): control characters as blanks,
// so a folder name cannot add header lines.
std::string icyHeaderText(const std::string& text);

// The whole block for a StreamTitle (already made safe by icyStreamTitle).
std::string icyTitleBlock(std::string_view streamTitle);

class IcyMetadataWriter {
public:
    explicit IcyMetadataWriter(uint32_t intervalBytes);

    // The title for the next block (the same title again announces nothing new).
    void setTitle(std::string streamTitle);
    // Appends `audio` to `out` with the blocks that fall due inside it.
    void interleave(std::string_view audio, std::string& out);

private:
    const uint32_t intervalBytes_;
    uint32_t untilBlock_; // audio bytes until the next block
    std::string title_;   // the latest title
    bool hasTitle_ = false;
    bool hasNewTitle_ = false; // title_ not yet sent
};

} // namespace ondabar::station
