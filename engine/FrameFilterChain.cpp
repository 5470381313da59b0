#include "engine/FrameFilterChain.h"

#include "platform/audio/PcmSamples.h"
#include "platform/realtime/RenderThreadCheck.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <utility>

namespace ondabar {

// Follows a smoothed magnitude through the block and stores its highest and average decibel
// reading. Both output pointers must address two atomics, since both channels are written even for
// mono. The smoothing starts from zero on each call, so no state passes from block to block.
void meterFrames(uint32_t channelsPerFrame, uint32_t bytesPerFrame, uint32_t frameCount, const void* frames,
                 std::atomic<float>* peakPowerDb, std::atomic<float>* averagePowerDb) {
    if (channelsPerFrame == 0)
        return;
    // Dividing gives the bytes of one interleaved sample: 4-byte stereo frames give 2, 8-byte ones
    // give 4. Other sizes leave the stored levels untouched.
    const uint32_t sampleSize = bytesPerFrame / channelsPerFrame;
    if (sampleSize != 2 && sampleSize != 4)
        return;
    // Magnitudes in 16-bit units: a 16-bit sample's absolute value, a 32-bit one's times 2^-15.
    const float magnitudeScale = sampleSize == 2 ? 32768.0f : 65536.0f;
    audio::PcmSampleLayout layout;
    layout.bytesPerSample = sampleSize;
    layout.bitsPerSample = sampleSize * 8;
    float level[2] = {0.0f, 0.0f};
    float peak[2] = {-60.0f, -60.0f};
    double sum[2] = {0.0, 0.0};
    uint64_t count[2] = {0, 0};
    const uint32_t measured = std::min<uint32_t>(channelsPerFrame, 2);
    // The work goes through a fixed stack buffer, so the render thread allocates nothing however
    // long the block: 600 frames are taken as 256, 256 and 88.
    constexpr uint32_t kChunkFrames = 256;
    float values[kChunkFrames * 2];
    const auto* bytes = static_cast<const uint8_t*>(frames);
    for (uint32_t done = 0; done < frameCount;) {
        const uint32_t n = std::min(kChunkFrames, frameCount - done);
        // Converted frame by frame because the source stride is the whole frame, which may hold
        // more channels than the two measured. Each frame takes two slots in values, and mono
        // leaves the second unused.
        for (uint32_t f = 0; f < n; ++f)
            audio::pcmSamplesToFloat(layout, bytes + static_cast<size_t>(done + f) * bytesPerFrame, measured,
                                     values + 2 * f);
        for (uint32_t f = 0; f < n; ++f) {
            for (uint32_t channel = 0; channel < measured; ++channel) {
                const float magnitude = std::fabs(values[2 * f + channel]) * magnitudeScale;
                // Each sample moves the level by 0.05% of its distance. From zero, a first 16-bit
                // sample of 20000 gives level 10, which reads as 20 - 74 = -54 dB.
                level[channel] = static_cast<float>(static_cast<double>(level[channel]) * 0.9995 +
                                                    static_cast<double>(magnitude) * 0.0005);
                const auto d =
                    static_cast<float>(20.0 * std::log10(static_cast<double>(level[channel])) - 74.0);
                if (std::isnan(d) || static_cast<double>(d) == -DBL_MAX)
                    continue;
                peak[channel] = std::max(d, peak[channel]);
                // A level of zero has a logarithm of minus infinity. That passes the test above
                // and cannot raise the peak, but a single one added to the sum would ruin the
                // average.
                if (static_cast<double>(d) > -DBL_MAX) {
                    ++count[channel];
                    sum[channel] += d;
                }
            }
        }
        done += n;
    }
    // A channel without a finite reading, such as channel 1 of mono input, gets the -60 floor as
    // its peak and keeps its earlier average.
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

FrameFilterChain::FrameFilterChain(realtime::RenderRetirement& retirement)
    : retirement_(retirement) {
    resetLevels();
}

FrameFilterChain::~FrameFilterChain() {
    published_.store(nullptr);
}

RPLFrameFilterListRef FrameFilterChain::frameFilters() const {
    std::lock_guard guard(listLock_);
    // An insert naming a filter that an empty list lacks can leave an empty list in place; callers
    // see that as null too.
    return list_ && !list_->empty() ? list_ : nullptr;
}

float FrameFilterChain::peakPowerInDecibelsForChannel(uint64_t channel) const {
    return channel < 2 ? peakPowerDb_[channel].load(std::memory_order_relaxed) : 0.0f;
}

float FrameFilterChain::averagePowerInDecibelsForChannel(uint64_t channel) const {
    return channel < 2 ? averagePowerDb_[channel].load(std::memory_order_relaxed) : 0.0f;
}

void FrameFilterChain::resetLevels() {
    for (size_t channel = 0; channel < 2; ++channel) {
        peakPowerDb_[channel].store(-60.0f, std::memory_order_relaxed);
        averagePowerDb_[channel].store(-60.0f, std::memory_order_relaxed);
    }
}

void FrameFilterChain::update(const std::function<RPLFrameFilterList(const RPLFrameFilterList&)>& build,
                              bool nullWhenEmpty) {
    realtime::assertNotInRenderPath("FrameFilterChain::update");
    RPLFrameFilterListRef current;
    {
        // The lock covers only the copy of the pointer. The build callback and its allocations run
        // outside it, so readers don't spin meanwhile.
        std::lock_guard guard(listLock_);
        current = list_;
    }
    static const RPLFrameFilterList kEmpty;
    auto built = std::make_shared<const RPLFrameFilterList>(build(current ? *current : kEmpty));
    RPLFrameFilterListRef next = nullWhenEmpty && built->empty() ? nullptr : std::move(built);
    RPLFrameFilterListRef replaced;
    {
        std::lock_guard guard(listLock_);
        replaced = std::exchange(list_, next);
    }
    // The raw pointer stays valid because list_ now shares ownership. Publishing must come before
    // retiring, or a cycle could still pick up the old list after it was handed over for release.
    published_.store(next.get(), std::memory_order_seq_cst);
    // A render cycle may still be running the replaced list.
    retirement_.retire(std::move(replaced));
}

void FrameFilterChain::insertBefore(std::shared_ptr<const RPLFrameFilterEntry> entry,
                                    const std::optional<std::string>& beforeName) {
    update(
        [&](const RPLFrameFilterList& current) {
            RPLFrameFilterList list;
            list.reserve(current.size() + 1);
            if (!beforeName)
                list.push_back(entry);
            // Each match gets the same shared entry: X before B turns A, B, B into A, X, B, X, B.
            // A name that matches nothing leaves the entry out.
            for (const auto& existing : current) {
                if (beforeName && existing->name() == *beforeName)
                    list.push_back(entry);
                list.push_back(existing);
            }
            return list;
        },
        false);
}

void FrameFilterChain::insertAfter(std::shared_ptr<const RPLFrameFilterEntry> entry,
                                   const std::optional<std::string>& afterName) {
    update(
        [&](const RPLFrameFilterList& current) {
            RPLFrameFilterList list;
            list.reserve(current.size() + 1);
            for (const auto& existing : current) {
                list.push_back(existing);
                if (afterName && existing->name() == *afterName)
                    list.push_back(entry);
            }
            if (!afterName)
                list.push_back(entry);
            return list;
        },
        false);
}

void FrameFilterChain::remove(const std::string& name) {
    update(
        [&](const RPLFrameFilterList& current) {
            RPLFrameFilterList list;
            for (const auto& existing : current)
                if (existing->name() != name)
                    list.push_back(existing);
            return list;
        },
        true);
}

void FrameFilterChain::setMeteringEnabled(bool enabled) {
    // Without this check, enabling twice would put two meters in the list and measure each block
    // twice.
    if (enabled == meteringEnabled())
        return;
    if (enabled) {
        // Bound to this chain's levels; the chain outlives every render cycle that runs it.
        const FrameFilterFunction meter = [](void* context, uint32_t channels, uint32_t bytesPerFrame,
                                             uint32_t frameCount, void* frames) {
            auto* chain = static_cast<FrameFilterChain*>(context);
            meterFrames(channels, bytesPerFrame, frameCount, frames, chain->peakPowerDb_.data(),
                        chain->averagePowerDb_.data());
        };
        // First place lets the meter see frames before the filters behind it change them. A filter
        // inserted later without a name goes ahead of it.
        insertBefore(std::make_shared<const RPLFrameFilterEntry>(meter, this, kMeteringFilterName),
                     std::nullopt);
    } else {
        remove(kMeteringFilterName);
    }
    // Stored after the list change, so a reader that sees metering on knows the meter was already
    // published.
    meteringEnabled_.store(enabled, std::memory_order_release);
}

void FrameFilterChain::run(uint32_t frameCount, void* frames) const noexcept {
    // One load serves the whole block, so an update arriving midway takes effect from the next
    // call and the filters of two lists are not mixed.
    const RPLFrameFilterList* list = published_.load(std::memory_order_seq_cst);
    if (!list)
        return;
    for (const auto& entry : *list)
        entry->apply(audio::kCanonicalChannelCount, audio::kCanonicalBytesPerFrame, frameCount, frames);
}

} // namespace ondabar
