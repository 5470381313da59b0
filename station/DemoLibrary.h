#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The generated demo library: a few channels of synthesized songs, encoded as 128 kbps 44.1 kHz
// stereo MP3 with ID3v2 artist, title, album and an embedded PNG cover, and a cover.png per
// channel. Generation is deterministic: the same options give the same bytes.

namespace ondabar::station {

inline constexpr uint64_t kDefaultDemoSeed = 0x0DDBA11C0FFEEULL;

struct DemoOptions {
    uint64_t seed = kDefaultDemoSeed;
    int channelCount = 3;
    int songsPerChannel = 4;
    int minSongSeconds = 20;
    int maxSongSeconds = 40;
    // Called after each song with (songs done, songs in all), from worker threads one at a time.
    std::function<void(int, int)> progress;
};

// Writes the library into `folder`, which is created and must not hold anything yet.
bool generateDemoLibrary(const std::filesystem::path& folder, const DemoOptions& options, std::string* error);

// The demo library under `cacheFolder`/demo, generated first when it is missing, incomplete or
// made with other options. A new library is written to a temporary folder beside it and renamed
// into place, so an interrupted run never leaves a half library that looks complete.
std::optional<std::filesystem::path> ensureDemoLibrary(const std::filesystem::path& cacheFolder,
                                                       const DemoOptions& options, std::string* error);

// $XDG_CACHE_HOME/ondabar, or ~/.cache/ondabar.
std::filesystem::path defaultCacheFolder();

} // namespace ondabar::station
