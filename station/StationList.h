#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The user's own radio stations: a stations file (extended M3U or PLS, XSPF too) whose http and
// https entries become live channels of the radio API, beside the music library's.

namespace ondabar::station {

struct LiveStation {
    std::string name; // the entry's title, else the URL's host
    std::string url;  // the stream (or a playlist of it; the player resolves playlists)
};

// Reads a stations file. Entries that are not http or https URLs are left out with one log line
// each. Empty, with `error` set, when the file cannot be read, is no playlist (an HLS playlist is
// none either), breaks a playlist bound, or names no station.
std::optional<std::vector<LiveStation>> readStationsFile(const std::filesystem::path& path,
                                                         std::string* error);

// Stations as channels. Their ids are numbers that follow the library's channels ("4", "5", ...
// after three), in file order; each channel's next song is its stream, with the station's name
// as the artist and "Live" as the title. Immutable once made; any thread may read it.
class StationChannels {
public:
    StationChannels() = default;
    StationChannels(std::vector<LiveStation> stations, size_t firstNumber);

    const std::vector<LiveStation>& stations() const { return stations_; }
    std::string channelId(size_t index) const { return std::to_string(firstNumber_ + index); }
    const LiveStation* find(const std::string& channelId) const;

    // Appends one channel-list record per station to the JSON array `channels`.
    void appendChannelRecords(nlohmann::json& channels) const;
    // The next-song record of a station: its stream URL, name, "Live", no picture, length 0 (a live
    // stream has none).
    static nlohmann::json songRecord(const LiveStation& station);

private:
    std::vector<LiveStation> stations_;
    size_t firstNumber_ = 1;
};

} // namespace ondabar::station
