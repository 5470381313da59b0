// Frame filter list updates (copy on write) and level metering.

#include "engine/AudioPlayerInternals.h"

#include <utility>

#include <cfloat>
#include <cmath>

namespace ondabar {

namespace {
const std::string kMeteringFilterName = "RPLMeteringFilter";
} // namespace

void meterFrames(uint32_t channelsPerFrame, uint32_t bytesPerFrame, uint32_t frameCount, const void* frames,
                 std::atomic<float>* peakPowerDb, std::atomic<float>* averagePowerDb) {
    if (channelsPerFrame == 0)
        return;
    const uint32_t sampleSize = bytesPerFrame / channelsPerFrame;
    if (sampleSize != 2 && sampleSize != 4)
        return;
    float level[2] = {0.0f, 0.0f};
    float peak[2] = {-60.0f, -60.0f};
    double sum[2] = {0.0, 0.0};
    uint64_t count[2] = {0, 0};
    const uint64_t samples = static_cast<uint64_t>(frameCount) * channelsPerFrame;
    for (uint64_t i = 0; i < samples; i += channelsPerFrame) {
        for (uint32_t channel = 0; channel < 2 && channel < channelsPerFrame; ++channel) {
            float magnitude;
            if (sampleSize == 2) {
                const int16_t s = static_cast<const int16_t*>(frames)[i + channel];
                magnitude = static_cast<float>(std::abs(static_cast<int32_t>(s)));
            } else {
                const int32_t s = static_cast<const int32_t*>(frames)[i + channel];
                magnitude = static_cast<float>(std::fabs(static_cast<double>(s)) * (1.0 / 32768.0));
            }
            level[channel] = static_cast<float>(static_cast<double>(level[channel]) * 0.9995 +
                                                static_cast<double>(magnitude) * 0.0005);
            const float d = static_cast<float>(20.0 * std::log10(static_cast<double>(level[channel])) - 74.0);
            if (std::isnan(d) || static_cast<double>(d) == -DBL_MAX)
                continue;
            peak[channel] = std::max(d, peak[channel]);
            if (static_cast<double>(d) > -DBL_MAX) {
                ++count[channel];
                sum[channel] += d;
            }
        }
    }
    for (int channel = 0; channel < 2; ++channel) {
        peakPowerDb[channel].store(std::clamp(peak[channel], -60.0f, 0.0f), std::memory_order_relaxed);
        if (count[channel] != 0) {
            const double average = sum[channel] / frameCount;
            float value;
            if (average <= -60.0)
                value = -60.0f;
            else if (average >= 0.0)
                value = 0.0f;
            else
                value = static_cast<float>(average);
            averagePowerDb[channel].store(value, std::memory_order_relaxed);
        }
    }
}

void RPLAudioPlayer::Internals::updateFrameFilters(
    const std::function<RPLFrameFilterList(const RPLFrameFilterList&)>& build, bool nullWhenEmpty) {
    std::lock_guard lock(playerMutex);
    RPLFrameFilterListRef current;
    {
        std::lock_guard guard(pcmBufferSpinLock);
        current = frameFilters;
    }
    static const RPLFrameFilterList kEmpty;
    auto next = std::make_shared<const RPLFrameFilterList>(build(current ? *current : kEmpty));
    RPLFrameFilterListRef replaced;
    {
        std::lock_guard guard(pcmBufferSpinLock);
        replaced = std::exchange(frameFilters, nullWhenEmpty && next->empty() ? nullptr : next);
    }
    // `replaced` is released here, outside the spin lock.
}

RPLFrameFilterListRef RPLAudioPlayer::frameFilters() const {
    std::lock_guard guard(internals_->pcmBufferSpinLock);
    const auto& list = internals_->frameFilters;
    return list && !list->empty() ? list : nullptr;
}

void RPLAudioPlayer::addFrameFilterWithName(const std::string& name,
                                            const std::optional<std::string>& afterFilterWithName,
                                            FrameFilterCallback filter) {
    auto entry = RPLFrameFilterEntry::initWithFilter(std::move(filter), name);
    internals_->updateFrameFilters(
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
    internals_->updateFrameFilters(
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
    internals_->updateFrameFilters(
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
    return internals_->meteringEnabled.load();
}

void RPLAudioPlayer::setMeteringEnabled(bool enabled) {
    auto& in = *internals_;
    std::lock_guard lock(in.playerMutex);
    if (enabled == in.meteringEnabled.load())
        return;
    if (enabled) {
        // Bound to this player's levels; the player outlives every list that holds the filter
        // while it renders.
        Internals* target = internals_.get();
        appendFrameFilterWithName(kMeteringFilterName, [target](uint32_t channels, uint32_t bytesPerFrame,
                                                                uint32_t frameCount, void* frames) {
            meterFrames(channels, bytesPerFrame, frameCount, frames, target->peakPowerDb.data(),
                        target->averagePowerDb.data());
        });
        in.meteringEnabled.store(true);
    } else {
        removeFrameFilterWithName(kMeteringFilterName);
        in.meteringEnabled.store(false);
    }
}

float RPLAudioPlayer::peakPowerInDecibelsForChannel(uint64_t channel) const {
    return channel < 2 ? internals_->peakPowerDb[channel].load(std::memory_order_relaxed) : 0.0f;
}

float RPLAudioPlayer::averagePowerInDecibelsForChannel(uint64_t channel) const {
    return channel < 2 ? internals_->averagePowerDb[channel].load(std::memory_order_relaxed) : 0.0f;
}

} // namespace ondabar
