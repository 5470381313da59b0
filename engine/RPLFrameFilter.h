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

// One named filter; immutable after construction, so lists of them are shared freely between
// the updating thread and the render thread.
class RPLFrameFilterEntry {
public:
    RPLFrameFilterEntry(FrameFilterCallback filter, std::string name)
        : filter_(std::move(filter))
        , name_(std::move(name)) {}
    static std::shared_ptr<const RPLFrameFilterEntry> initWithFilter(FrameFilterCallback filter,
                                                                     std::string name) {
        return std::make_shared<const RPLFrameFilterEntry>(std::move(filter), std::move(name));
    }
    const std::string& name() const { return name_; }
    const FrameFilterCallback& filter() const { return filter_; }

private:
    const FrameFilterCallback filter_;
    const std::string name_;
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
