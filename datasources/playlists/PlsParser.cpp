// PLS: an INI-style "[playlist]" section of numbered keys, FileN (the location), TitleN and
// LengthN, in any order; NumberOfEntries and Version are informative only.

#include "datasources/playlists/Playlist.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <string>

namespace ondabar::playlist {

namespace {

// The entry number of a key such as "File12" after its `name`; 0 when it has none.
uint32_t entryNumber(std::string_view key, std::string_view name) {
    if (!startsWithIgnoringCase(key, name))
        return 0;
    const std::string_view digits = key.substr(name.size());
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return 0;
    return number;
}

} // namespace

ParseResult parsePls(std::string_view text) {
    if (text.size() > kMaxPlaylistBytes)
        return {{}, "larger than 1 MiB"};
    std::map<uint32_t, std::string> files;
    std::map<uint32_t, std::string> titles;
    for (const std::string_view raw : lines(withoutByteOrderMark(text))) {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (value.empty())
            continue;
        if (const uint32_t n = entryNumber(key, "file")) {
            // The first FileN of a number counts; a repeated one does not add an entry.
            if (files.emplace(n, std::string(value)).second && files.size() > kMaxPlaylistEntries)
                return {{}, "more than 100 entries"};
        } else if (const uint32_t t = entryNumber(key, "title")) {
            titles.emplace(t, utf8FromUtf8OrLatin1(value));
        }
    }
    ParseResult result;
    for (auto& [number, location] : files) {
        const auto title = titles.find(number);
        result.entries.push_back(
            {std::move(location), title == titles.end() ? std::string() : title->second});
    }
    if (result.entries.empty())
        result.error = "no entries";
    return result;
}

} // namespace ondabar::playlist
