#pragma once

// What the containers the player reads are called outside: the file type code (kFileType...) of
// a media type or a file name extension, and the media type to label a file with. The answers
// come from the container parser registry (ContainerParserRegistry.cpp), so a container listed
// there is known here too. Lookups are exact and case-sensitive (callers lower-case names they
// compare without case); the registry is built once, on first use, and any thread may ask.

#include <cstdint>
#include <string_view>

namespace ondabar::audio {

// The code of a media type ("audio/mpeg"); 0 for none.
uint32_t fileTypeForMimeType(std::string_view mimeType);
// The code of a file name extension ("mp3", without the dot); 0 for none.
uint32_t fileTypeForFileExtension(std::string_view extension);
// The media type to label a file with that extension ("audio/mpeg"); empty for none.
std::string_view mimeTypeForFileExtension(std::string_view extension);

} // namespace ondabar::audio
