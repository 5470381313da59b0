// M3U: one location per line; lines starting with "#" are comments, except that extended M3U's
// "#EXTINF:duration[ attributes],Title" names the entry on the next location line.

#include "datasources/playlists/Playlist.h"

namespace ondabar::playlist {

namespace {

// The title of an "#EXTINF:" line: what follows the first comma outside double quotes (attribute
// values such as tvg-name="a, b" may hold commas).
std::string_view extinfTitle(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ',' && !quoted)
            return trimmed(line.substr(i + 1));
    }
    return {};
}

} // namespace

ParseResult parseM3u(std::string_view text) {
    if (text.size() > kMaxPlaylistBytes)
        return {{}, "larger than 1 MiB"};
    ParseResult result;
    std::string pendingTitle;
    for (const std::string_view raw : lines(withoutByteOrderMark(text))) {
        const std::string_view line = trimmed(raw);
        if (line.empty())
            continue;
        if (line[0] == '#') {
            if (startsWithIgnoringCase(line, "#EXTINF:"))
                pendingTitle = utf8FromUtf8OrLatin1(extinfTitle(line.substr(8)));
            continue;
        }
        if (result.entries.size() == kMaxPlaylistEntries)
            return {{}, "more than 100 entries"};
        result.entries.push_back({std::string(line), std::move(pendingTitle)});
        pendingTitle.clear();
    }
    if (result.entries.empty())
        result.error = "no entries";
    return result;
}

bool hasHlsTags(std::string_view text) {
    for (const std::string_view raw : lines(withoutByteOrderMark(text)))
        if (trimmed(raw).starts_with("#EXT-X-"))
            return true;
    return false;
}

} // namespace ondabar::playlist
