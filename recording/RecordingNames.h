#pragma once

// The names of recorded files: "Artist - Title.mp3" from what the stream announced, made safe for
// every file system a music folder lives on: no '/' or control characters, none of the characters
// other systems refuse ('\\' ':' '*' '?' '"' '<' '>' '|'), no leading dot or blank, no trailing
// dot or blank, at most kMaxBaseNameBytes bytes of UTF-8 (cut between characters). A recording's
// first and last files, which hold only part of their title, are marked " (partial)"; a name
// already taken gets " (2)", " (3)", ... before the extension. A file is written as NAME.part and
// renamed when its title ends, so a file without ".part" is always complete.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ondabar::recording {

// Room for the marks and the extension within the 255 bytes of a file name.
inline constexpr size_t kMaxBaseNameBytes = 200;
inline constexpr const char* kPartialMark = " (partial)";
inline constexpr const char* kPartSuffix = ".part";

// `text` as a safe base name; `fallback` when nothing of it is left.
std::string safeBaseName(const std::string& text, const std::string& fallback = "Recording");

// "Artist - Title" split at its first " - "; the artist is empty when there is none.
std::pair<std::string, std::string> splitArtistAndTitle(const std::string& streamTitle);

// The name of a finished file: the base name, the partial mark, the number (2 and up) and the
// extension.
std::string finishedFileName(const std::string& baseName, bool partial, int number,
                             const std::string& extension);

} // namespace ondabar::recording
