#pragma once

// Named PCM frame filters run by the render callback on every output block.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondabar {

// Called on the real-time render thread once per output block, after the block has been filled
// (data or silence): (channels per frame, bytes per frame, frame count, interleaved samples).
// What it writes into the samples is what is heard. It must not block, allocate or log.
using FrameFilterCallback =
    std::function<void(uint32_t channelsPerFrame, uint32_t bytesPerFrame, uint32_t frameCount, void* frames)>;

// A filter the engine provides itself (level metering): a plain function with its context, so
// that the render thread calls it without going through a std::function.
using FrameFilterFunction = void (*)(void* context, uint32_t channelsPerFrame, uint32_t bytesPerFrame,
                                     uint32_t frameCount, void* frames);

// One named filter; immutable after construction, so lists of them are shared freely between
// the updating thread and the render thread.
class RPLFrameFilterEntry {
public:
    RPLFrameFilterEntry(FrameFilterCallback filter, std::string name)
        : filter_(std::move(filter))
        , name_(std::move(name)) {}
    // The engine's own filters; `filter()` answers a callable that calls the function too.
    RPLFrameFilterEntry(FrameFilterFunction function, void* context, std::string name)
        : filter_([function, context](uint32_t c, uint32_t b, uint32_t n, void* f) {
            function(context, c, b, n, f);
        })
        , name_(std::move(name))
        , function_(function)
        , context_(context) {}
    static std::shared_ptr<const RPLFrameFilterEntry> initWithFilter(FrameFilterCallback filter,
                                                                     std::string name) {
        return std::make_shared<const RPLFrameFilterEntry>(std::move(filter), std::move(name));
    }
    const std::string& name() const { return name_; }
    const FrameFilterCallback& filter() const { return filter_; }
    // Render thread: runs the filter on one block.
    void apply(uint32_t channelsPerFrame, uint32_t bytesPerFrame, uint32_t frameCount, void* frames) const {
        if (function_)
            function_(context_, channelsPerFrame, bytesPerFrame, frameCount, frames);
        else
            filter_(channelsPerFrame, bytesPerFrame, frameCount, frames);
    }

private:
    const FrameFilterCallback filter_;
    const std::string name_;
    const FrameFilterFunction function_ = nullptr;
    void* const context_ = nullptr;
};

using RPLFrameFilterList = std::vector<std::shared_ptr<const RPLFrameFilterEntry>>;
// Null when there is no list.
using RPLFrameFilterListRef = std::shared_ptr<const RPLFrameFilterList>;

// The levels filter: writes peak and average levels (dB, -60..0) of channels 0 and 1 of one
// block into the given arrays (two entries each). Real-time safe; readers on other threads may
// see levels of two different blocks mixed, never a torn value.
void meterFrames(uint32_t channelsPerFrame, uint32_t bytesPerFrame, uint32_t frameCount, const void* frames,
                 std::atomic<float>* peakPowerDb, std::atomic<float>* averagePowerDb);

} // namespace ondabar
