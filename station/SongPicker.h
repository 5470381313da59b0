#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// Chooses songs of a channel at random, never one of the channel's last few choices.
// Thread-safe: every call takes the picker's lock.

namespace ondabar::station {

class SongPicker {
public:
    // `seed` 0 seeds from the system's random source.
    explicit SongPicker(uint64_t seed = 0);

    // How many of the latest choices are kept out for a channel of `songCount` songs: up to four,
    // and at most half of the channel, so that a choice always remains.
    static size_t recentWindow(size_t songCount);

    // One of `candidates` (song indexes of the channel `channelId`); candidates must not be empty.
    size_t pick(const std::string& channelId, const std::vector<size_t>& candidates);

private:
    std::mutex mutex_;
    std::mt19937_64 random_;                           // guarded by mutex_
    std::map<std::string, std::deque<size_t>> recent_; // guarded by mutex_
};

} // namespace ondabar::station
