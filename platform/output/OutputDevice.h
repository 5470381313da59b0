#pragma once

// Output devices: where the graph's output node sends its sound. A device owns (or borrows) a
// render thread that asks its render source for blocks of PCM in the device's format and plays
// or stores them. Backends side by side: PulseOutput (the desktop sound server), NullOutput
// (paced by the monotonic clock, sound discarded) and WavFileOutput (a WAV file, paced or
// offline). Tests drive the rendering themselves through a manual device of their own.
//
// The render thread contract, for every backend: it calls OutputRenderSource::renderOutput only
// between start and stop; in steady state it allocates nothing, logs nothing through the system
// log and takes no blocking lock (state changes reach it through atomics; rare events such as a
// lost sound-server connection are handled off the steady path). Control calls (open, close,
// start, stop, setVolume) come from control threads; start, stop and setVolume may also be called
// from inside renderOutput on the render thread itself.
//
// `stop` never waits for the render thread, so it may be called while holding a lock the render
// source takes; at most the block in progress completes after it returns, and no further
// renderOutput call starts. `close` waits until the render thread has left the render source;
// call it from a control thread holding no lock the render source takes.

#include "platform/audio/AudioTypes.h"
#include "platform/output/AudioUnit.h" // status codes

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ondabar::audio {

// What the render thread calls. Implemented by the graph.
class OutputRenderSource {
public:
    // Render thread. Writes `frames` frames of the device's format (interleaved signed 16-bit
    // stereo at 44.1 kHz for every backend here) to `samples` and answers how many leading frames
    // of them are audio: `frames` for a block of audio, fewer at the very end of what the source
    // has to give, 0 for a block of silence it made because it had no audio (waiting, an
    // underrun). `deviceFlags` carries kRenderFlagOfflineRender for a device that drops such
    // blocks and asks again (see RenderPass). `sampleTime` counts the frames the device took
    // before this call since it was opened. Never allocates, locks or logs.
    virtual uint32_t renderOutput(int16_t* samples, uint32_t frames, double sampleTime,
                                  RenderFlags deviceFlags) noexcept = 0;
    // The same for a device that plays every block it asks for, as it comes.
    void renderOutput(int16_t* samples, uint32_t frames, double sampleTime) noexcept {
        renderOutput(samples, frames, sampleTime, 0);
    }

protected:
    ~OutputRenderSource() = default;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // "pulse", "null", "wav" (or a test's own device's name).
    virtual std::string_view name() const = 0;
    // The one format the device plays: the canonical format (44.1 kHz, s16, interleaved stereo).
    virtual AudioStreamBasicDescription format() const { return canonicalAudioStreamBasicDescription; }
    bool acceptsFormat(const AudioStreamBasicDescription& f) const { return sameFormat(f, format()); }
    // The largest block one renderOutput call asks for.
    virtual uint32_t maximumFramesPerRender() const { return 4096; }

    // Connects the device (to the sound server, the file) with `source` as its render source.
    // Not started. Fails with kAudioErrDeviceUnavailable (and a log line) when it cannot.
    virtual AudioStatus open(OutputRenderSource* source) = 0;
    // Stops, waits for the render thread to leave the source, and disconnects. Safe to repeat.
    virtual void close() = 0;
    virtual AudioStatus start() = 0;
    virtual AudioStatus stop() = 0;
    virtual bool isRunning() const = 0;

    // Any thread (the decoding thread): the render source may have audio again after it handed
    // out a block without any. An offline device waiting for audio renders again at once; the
    // others ignore it. Never blocks for long.
    virtual void renderSourceMayHaveAudio() {}

    // Linear volume 0..1. A device that applies it itself (the sound server's stream volume)
    // answers true from appliesVolume; for the others the output node scales the samples.
    virtual bool appliesVolume() const { return false; }
    virtual void setVolume(float linear) { (void)linear; }

protected:
    OutputDevice() = default;
};

} // namespace ondabar::audio
