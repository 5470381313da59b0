#pragma once

// The ID3v2.4 tag at the start of a recorded MPEG audio file: the title and the
// artist in UTF-8 and, for a file that holds only part of its title, a comment saying so. It is
// padded to a fixed size, so the file's first bytes can be rewritten in place once the title is
// known for certain (a stream joined before it announced its title) without moving the audio.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ondabar::recording {

struct TagFields {
    std::string artist; // UTF-8; may be empty
    std::string title;  // UTF-8
    bool partial = false;
};

// The tag padded to `totalBytes` (the ID3v2 header included); empty when the fields do not fit.
std::vector<uint8_t> id3v2Tag(const TagFields& fields, size_t totalBytes);

inline constexpr size_t kReservedTagBytes = 4096;

} // namespace ondabar::recording
