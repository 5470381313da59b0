#include "station/StationList.h"

#include "datasources/playlists/Playlist.h"
#include "datasources/playlists/PlaylistLocation.h"
#include "datasources/playlists/PlaylistSniffer.h"
#include "platform/Log.h"
#include "station/MusicLibrary.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ondabar::station {

namespace {

std::string hostOf(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos)
        return url;
    const size_t end = url.find_first_of("/?#", start + 3);
    std::string host = url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
    // The path is already cut off here, so an '@' further along the URL cannot be mistaken for the
    // end of the user part.
    if (const size_t at = host.rfind('@'); at != std::string::npos)
        host = host.substr(at + 1); // never show credentials
    return host;
}

// A null `error` only drops the message; the caller still learns of the failure from the empty
// result.
bool fail(std::string* error, const std::string& message) {
    if (error)
        *error = message;
    return false;
}

} // namespace

std::optional<std::vector<LiveStation>> readStationsFile(const std::filesystem::path& path,
                                                         std::string* error) {
    const std::string name = path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(error, "cannot read the stations file " + name + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    // One byte more than the bound is asked for: a file of exactly the bound passes, and a longer
    // one is noticed without reading it whole.
    text.resize(playlist::kMaxPlaylistBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > playlist::kMaxPlaylistBytes) {
        fail(error, "the stations file " + name + " is larger than 1 MiB");
        return std::nullopt;
    }
    const playlist::Sniffed sniffed = playlist::sniffContent("", playlist::extensionOfPath(name), text, true);
    if (sniffed.kind != playlist::ContentKind::Playlist) {
        fail(error, "the stations file " + name + " is not an M3U or PLS playlist");
        return std::nullopt;
    }
    // HLS playlists share the M3U syntax and so pass the check above, but their entries are
    // segments or variants of one stream.
    if (sniffed.format == playlist::Format::M3u && playlist::hasHlsTags(text)) {
        fail(error, "the stations file " + name + " is an HLS playlist, not a list of stations");
        return std::nullopt;
    }
    const playlist::ParseResult parsed = playlist::parse(sniffed.format, text);
    if (!parsed.ok()) {
        fail(error, "the stations file " + name + ": " + parsed.error);
        return std::nullopt;
    }
    const playlist::Origin origin{true, "", std::filesystem::absolute(path).string()};
    std::vector<LiveStation> stations;
    for (size_t i = 0; i < parsed.entries.size(); ++i) {
        const playlist::Entry& entry = parsed.entries[i];
        const playlist::Resolved resolved =
            playlist::resolveEntry(origin, entry.location, sniffed.format == playlist::Format::Xspf);
        // One unusable entry does not spoil the file. The logged number counts from 1 and includes
        // entries already left out.
        if (!resolved.target || resolved.target->kind != playlist::Target::Kind::Http) {
            logf("stations file %@: entry %d (%@) left out: %@", name, static_cast<int32_t>(i + 1),
                 entry.location,
                 resolved.target ? std::string("not an http or https URL") : resolved.refusal);
            continue;
        }
        const std::string& url = resolved.target->location;
        stations.push_back({entry.title.empty() ? hostOf(url) : entry.title, url});
    }
    if (stations.empty()) {
        fail(error, "the stations file " + name + " names no http or https station");
        return std::nullopt;
    }
    return stations;
}

StationChannels::StationChannels(std::vector<LiveStation> stations, size_t firstNumber)
    : stations_(std::move(stations))
    , firstNumber_(firstNumber) {}

const LiveStation* StationChannels::find(const std::string& id) const {
    // Ids are compared as text, so "05" does not find channel "5". With a first number of 4, "5"
    // finds index 1. The pointer is into this object's own list.
    for (size_t i = 0; i < stations_.size(); ++i)
        if (channelId(i) == id)
            return &stations_[i];
    return nullptr;
}

void StationChannels::appendChannelRecords(nlohmann::json& channels) const {
    for (size_t i = 0; i < stations_.size(); ++i) {
        const std::string id = channelId(i);
        channels.push_back({{"channel_id", id},
                            {"name", stations_[i].name},
                            {"abbr_en", abbreviateChannelName(stations_[i].name, id)},
                            {"song_count", 1}});
    }
}

nlohmann::json StationChannels::songRecord(const LiveStation& station) {
    return {{"url", station.url}, {"picture", ""}, {"artist", station.name},
            {"title", "Live"},    {"album", ""},   {"length", 0}};
}

} // namespace ondabar::station
