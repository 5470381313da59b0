/*
 * Draws random songs while keeping a queue of recent choices per channel, trimmed before each draw
 * and extended after it, under one lock that also covers the generator.
 */
#include "station/SongPicker.h"

#include <algorithm>

namespace ondabar::station {

SongPicker::SongPicker(uint64_t seed)
    : random_(seed != 0 ? seed : std::random_device{}()) {}

size_t SongPicker::recentWindow(size_t songCount) {
    // Integer division gives 0 for one song, 1 for three and 4 from eight upwards.
    return std::min<size_t>(4, songCount / 2);
}

size_t SongPicker::pick(const std::string& channelId, const std::vector<size_t>& candidates) {
    std::lock_guard lock(mutex_);
    std::deque<size_t>& recent = recent_[channelId];
    const size_t window = recentWindow(candidates.size());
    // Shortens the queue when this call offers fewer candidates than an earlier one.
    while (recent.size() > window) {
        recent.pop_front();
    }
    std::vector<size_t> allowed;
    for (const size_t song : candidates) {
        if (std::find(recent.begin(), recent.end(), song) == recent.end()) {
            allowed.push_back(song);
        }
    }
    // Duplicate candidates can all be recent, such as {7, 7} after 7; a repeat is then allowed.
    if (allowed.empty()) {
        allowed = candidates;
    }
    const size_t chosen = allowed[std::uniform_int_distribution<size_t>(0, allowed.size() - 1)(random_)];
    if (window > 0) {
        recent.push_back(chosen);
        if (recent.size() > window) {
            recent.pop_front();
        }
    }
    return chosen;
}

} // namespace ondabar::station
