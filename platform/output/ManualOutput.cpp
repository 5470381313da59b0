/*
 * Serves render requests on the caller's thread, cutting each into blocks and filling every block
 * from the render source or with silence. open has to supply a source before start succeeds, and
 * close clears both the running flag and the source. The sample clock advances over silent blocks
 * too, so it counts every frame delivered since open.
 */
#include "platform/output/ManualOutput.h"

#include <algorithm>
#include <cstring>

namespace ondabar::audio {

AudioStatus ManualOutput::open(OutputRenderSource* source) {
    if (!source)
        return kAudioErrDeviceUnavailable;
    source_ = source;
    sampleTime_ = 0;
    return kAudioOK;
}

void ManualOutput::close() {
    running_.store(false, std::memory_order_release);
    source_ = nullptr;
}

AudioStatus ManualOutput::start() {
    if (!source_)
        return kAudioErrDeviceUnavailable;
    running_.store(true, std::memory_order_release);
    return kAudioOK;
}

AudioStatus ManualOutput::stop() {
    running_.store(false, std::memory_order_release);
    return kAudioOK;
}

uint32_t ManualOutput::render(int16_t* samples, uint32_t frames) {
    uint32_t fromGraph = 0;
    uint32_t done = 0;
    lastAudioFrames_ = 0;
    while (done < frames) {
        // With the default limit of 4096, a request for 10000 frames runs as blocks of 4096, 4096
        // and 1808.
        const uint32_t block = std::min(maximumFrames_, frames - done);
        int16_t* out = samples + static_cast<size_t>(done) * 2;
        // A stop from inside the render callback takes effect at the next block.
        if (source_ && running_.load(std::memory_order_acquire)) {
            lastAudioFrames_ +=
                source_->renderOutput(out, block, sampleTime_, offline_ ? kRenderFlagOfflineRender : 0);
            ++renderCalls_;
            // Counts the frames asked of the source, even those it answers with silence.
            fromGraph += block;
        } else {
            std::memset(out, 0, static_cast<size_t>(block) * 4);
        }
        sampleTime_ += block;
        done += block;
    }
    return fromGraph;
}

std::vector<int16_t> ManualOutput::render(uint32_t frames) {
    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
    render(samples.data(), frames);
    return samples;
}

} // namespace ondabar::audio
