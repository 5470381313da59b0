// The frame filter operations of RPLAudioPlayer over its FrameFilterChain.

#include "engine/AudioPlayerCore.h"

#include <utility>

namespace ondabar {

// Passes the player's filter and metering calls on to the frame filter chain in the core. Calls
// that change the chain or switch metering hold `playerMutex`, while the queries go to the chain
// without it. Both add operations wrap the callback in a named entry first; one then goes through
// `insertBefore`, the other through `insertAfter`.
RPLFrameFilterListRef RPLAudioPlayer::frameFilters() const {
    return core_->filters.frameFilters();
}

void RPLAudioPlayer::addFrameFilterWithName(const std::string& name,
                                            const std::optional<std::string>& afterFilterWithName,
                                            FrameFilterCallback filter) {
    auto entry = RPLFrameFilterEntry::initWithFilter(std::move(filter), name);
    // The entry is built before the lock is taken, so the mutex is held only for the insertion.
    std::lock_guard lock(core_->playerMutex);
    core_->filters.insertBefore(std::move(entry), afterFilterWithName);
}

void RPLAudioPlayer::appendFrameFilterWithName(const std::string& name, FrameFilterCallback filter) {
    // Takes no lock here, since the call below does; `nullopt` means no existing filter is named
    // as the position.
    addFrameFilterWithName(name, std::nullopt, std::move(filter));
}

void RPLAudioPlayer::addFrameFilter(FrameFilterCallback filter, const std::string& name,
                                    const std::optional<std::string>& afterFilterWithName) {
    auto entry = RPLFrameFilterEntry::initWithFilter(std::move(filter), name);
    std::lock_guard lock(core_->playerMutex);
    core_->filters.insertAfter(std::move(entry), afterFilterWithName);
}

void RPLAudioPlayer::removeFrameFilterWithName(const std::string& name) {
    // The mutex is recursive, so a thread already holding it can call this.
    std::lock_guard lock(core_->playerMutex);
    core_->filters.remove(name);
}

bool RPLAudioPlayer::meteringEnabled() const {
    return core_->filters.meteringEnabled();
}

void RPLAudioPlayer::setMeteringEnabled(bool enabled) {
    std::lock_guard lock(core_->playerMutex);
    core_->filters.setMeteringEnabled(enabled);
}

float RPLAudioPlayer::peakPowerInDecibelsForChannel(uint64_t channel) const {
    return core_->filters.peakPowerInDecibelsForChannel(channel);
}

float RPLAudioPlayer::averagePowerInDecibelsForChannel(uint64_t channel) const {
    return core_->filters.averagePowerInDecibelsForChannel(channel);
}

} // namespace ondabar
