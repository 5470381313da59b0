// The frame filter operations of RPLAudioPlayer over its FrameFilterChain.

#include "engine/AudioPlayerCore.h"

#include <utility>

namespace ondabar {

RPLFrameFilterListRef RPLAudioPlayer::frameFilters() const {
    return core_->filters.frameFilters();
}

void RPLAudioPlayer::addFrameFilterWithName(const std::string& name,
                                            const std::optional<std::string>& afterFilterWithName,
                                            FrameFilterCallback filter) {
    auto entry = RPLFrameFilterEntry::initWithFilter(std::move(filter), name);
    std::lock_guard lock(core_->playerMutex);
    core_->filters.update(
        [&](const RPLFrameFilterList& current) {
            RPLFrameFilterList list;
            list.reserve(current.size() + 1);
            if (!afterFilterWithName) {
                list.push_back(entry);
                list.insert(list.end(), current.begin(), current.end());
                return list;
            }
            for (const auto& existing : current) {
                if (existing->name() == *afterFilterWithName)
                    list.push_back(entry);
                list.push_back(existing);
            }
            return list;
        },
        false);
}

void RPLAudioPlayer::appendFrameFilterWithName(const std::string& name, FrameFilterCallback filter) {
    addFrameFilterWithName(name, std::nullopt, std::move(filter));
}

void RPLAudioPlayer::addFrameFilter(FrameFilterCallback filter, const std::string& name,
                                    const std::optional<std::string>& afterFilterWithName) {
    auto entry = RPLFrameFilterEntry::initWithFilter(std::move(filter), name);
    std::lock_guard lock(core_->playerMutex);
    core_->filters.update(
        [&](const RPLFrameFilterList& current) {
            RPLFrameFilterList list;
            list.reserve(current.size() + 1);
            for (const auto& existing : current) {
                list.push_back(existing);
                if (afterFilterWithName && existing->name() == *afterFilterWithName)
                    list.push_back(entry);
            }
            if (!afterFilterWithName)
                list.push_back(entry);
            return list;
        },
        false);
}

void RPLAudioPlayer::removeFrameFilterWithName(const std::string& name) {
    std::lock_guard lock(core_->playerMutex);
    core_->filters.update(
        [&](const RPLFrameFilterList& current) {
            RPLFrameFilterList list;
            for (const auto& existing : current)
                if (existing->name() != name)
                    list.push_back(existing);
            return list;
        },
        true);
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
