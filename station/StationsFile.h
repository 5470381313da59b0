#pragma once

// Editing the user's stations file (an extended M3U) as the user would by hand: a station added
// is appended as an "#EXTINF:-1,Name" line and its URL line, a station removed loses its URL line
// and the "#EXTINF" line naming it, and every other line (comments, blank lines, entries the
// player skips) stays as it was, in its place. The file is replaced atomically: the new text goes
// into a temporary file in the same folder, is flushed to the disk, and is renamed over the old
// one, so a reader (or a crash) sees the old file or the new one, never a part.
//
// Station URLs are checked as the stations file's reader checks them: http or https with a host,
// nothing that could be read as another line or a local file.

#include "station/StationList.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondabar::station {

// Why `url` cannot be a station ("only http and https stations can be played; this one is ftp"),
// or nothing when it can.
std::optional<std::string> stationUrlRefusal(std::string_view url);

// The text of a stations file with `station` appended (an "#EXTM3U" header first when the text
// is empty). The name loses line breaks and control characters; an empty name becomes the URL's
// host.
std::string withStationAdded(const std::string& text, const LiveStation& station);
// The text without the entry whose location is `url` (and the "#EXTINF" line naming it); nothing
// when no entry has that location.
std::optional<std::string> withStationRemoved(const std::string& text, const std::string& url);

// Adds `station` to `file` (made, with its folder, when it does not exist). False, with `error`
// set, when the URL is refused, the station is there already, the file is no M3U, or it cannot be
// written.
bool addStationToFile(const std::filesystem::path& file, const LiveStation& station, std::string* error);
// Removes the station with `url` from `file`. False, with `error` set, when it is not there or the
// file cannot be written.
bool removeStationFromFile(const std::filesystem::path& file, const std::string& url, std::string* error);

// Replaces `file` by `text` atomically (temporary file, fdatasync, rename; the folder's entry
// flushed too). The file keeps its permissions; a new one gets 0644 less the umask.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& text, std::string* error);

// The stations of `file` for a service that is running: like readStationsFile, except that a
// file that does not exist, or names no station, gives no stations rather than an error.
std::optional<std::vector<LiveStation>> readStationsFileIfAny(const std::filesystem::path& file,
                                                              std::string* error);

} // namespace ondabar::station
