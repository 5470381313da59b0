#pragma once

// The player's frame filters and level metering. The filter list is never changed in place:
// every update builds a new list and publishes it; the render thread runs the list of the moment
// through a plain pointer, and a replaced list is released once no render cycle can use it, never
// on the render thread.
//
// Threads, by group:
// - under the player's mutex (held by the updating caller): `update`, `setMeteringEnabled`;
// - any thread: `frameFilters`, the levels and their reset (single atomic floats: a reader may see
//   the levels of two blocks mixed, never a torn value);
// - the render thread: `run`, which calls each filter of the published list in order.

#include "engine/RPLFrameFilter.h"
#include "platform/realtime/RenderRetirement.h"
#include "platform/realtime/SpinLock.h"

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace ondabar {

class FrameFilterChain {
public:
    static constexpr const char* kMeteringFilterName = "RPLMeteringFilter";

    explicit FrameFilterChain(realtime::RenderRetirement& retirement);
    ~FrameFilterChain();

    // ---- Any thread ----
    // The current list; null when there is none or it is empty.
    RPLFrameFilterListRef frameFilters() const;
    bool meteringEnabled() const { return meteringEnabled_.load(std::memory_order_acquire); }
    // Channel 0 or 1; 0.0 for any other channel.
    float peakPowerInDecibelsForChannel(uint64_t channel) const;
    float averagePowerInDecibelsForChannel(uint64_t channel) const;
    // Both levels of both channels to -60 dB.
    void resetLevels();

    // ---- Under the player's mutex ----
    // A new entry before each entry named `beforeName`, or first when there is no name.
    void insertBefore(std::shared_ptr<const RPLFrameFilterEntry> entry,
                      const std::optional<std::string>& beforeName);
    // A new entry after each entry named `afterName`, or last when there is no name.
    void insertAfter(std::shared_ptr<const RPLFrameFilterEntry> entry,
                     const std::optional<std::string>& afterName);
    // Every entry of that name leaves; with none left there is no list.
    void remove(const std::string& name);
    // Replaces the list with `build` (current list, treated as empty when null). With
    // `nullWhenEmpty` an empty result leaves no list at all.
    void update(const std::function<RPLFrameFilterList(const RPLFrameFilterList&)>& build,
                bool nullWhenEmpty);
    // Installs the metering filter first in the list, or removes every filter of its name.
    void setMeteringEnabled(bool enabled);
    // Releases lists no render cycle uses any more.
    void collectRetired() { retirement_.collect(); }

    // ---- Render thread ----
    // Runs every filter on the block (canonical frames), in list order.
    void run(uint32_t frameCount, void* frames) const noexcept;

private:
    realtime::RenderRetirement& retirement_;
    mutable realtime::SpinLock listLock_; // guards list_ (for control-thread readers)
    RPLFrameFilterListRef list_;          // changed under the player's mutex and listLock_
    std::atomic<const RPLFrameFilterList*> published_{nullptr};
    std::atomic<bool> meteringEnabled_{false};
    std::array<std::atomic<float>, 2> peakPowerDb_{};
    std::array<std::atomic<float>, 2> averagePowerDb_{};
};

} // namespace ondabar
