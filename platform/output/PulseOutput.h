#pragma once

// The desktop sound server's output (PulseAudio, or PipeWire's PulseAudio service): one playback
// stream named after the application, media role "music", 44.1 kHz s16 stereo, made once per
// device and corked while the device is stopped.
//
// Opening does not wait for the server. `open` starts libpulse's threaded main loop and the
// connection and returns; the stream is made as soon as the server answers, and a start asked for
// before that takes effect then. The first connection attempt is the probe: when it finds no
// server (refused, or no answer within the connection timeout), the device calls its no-server
// handler once and stops trying; without a handler it logs one line and keeps trying every
// 500 ms, as after a lost connection.
//
// Threads. libpulse's threaded main loop ("ondabar-pulse") is the render thread: the stream's
// write callback renders straight into the server's buffer (pa_stream_begin_write). Control calls
// never take the main loop's lock: start, stop and setVolume store atomics and wake the loop
// through an eventfd, whose handler (on the loop thread) corks, uncorks, re-targets the latency
// and sets the stream volume. So they may be called while holding a lock the render source
// takes, and from inside renderOutput. `close` stops the loop thread (it waits for a render call
// in progress) and then releases the stream, the context and the loop: one teardown path, which
// a failed open takes as well.
//
// Latency. Each start from the corked state asks for a short target (kStartLatencyMs, asked for
// in small pieces), so the server soon asks again while the player still waits for its first
// audio and hands out silence (renderOutput answers 0 audio frames). From the first sound on
// the stream keeps the steady target (kTargetLatencyMs, writes of kWriteSizeMs), so player and
// server wake rarely. A stop lets what is buffered play out (at most the target) and then corks
// the stream; a volume change is applied by the server at once.
//
// Queued silence does not hold back audio. While the server holds nothing of ours but the silence the render
// source handed out (before the first sound of a start, and in an underrun once more silence
// was written than the server can hold), the first block with audio is written over that
// silence from the server's read position, so it is heard at once rather than after it; only
// that silence is replaced, never audio still to be played (audio that comes back sooner
// follows the silence written before it). renderSourceMayHaveAudio (the decoder has audio
// again after a block with less audio than asked for) wakes the loop, which writes what the
// server has room for at once instead of at its next request; while only silence is queued,
// when the server asks for nothing, it asks the render source for a block at once (one start
// target's worth, or everything the server may hold) and writes it over that silence if it is
// audio (a block without audio is dropped, not counted as played). Letting the stream run empty
// instead would lose audio: a server that rewinds to play the end of a stream's underrun early
// drops its first frames (a few milliseconds with PulseAudio 16). A first sound is followed at once by what
// fills the queue to a steady write's worth (kWriteSizeMs), before the server asks for it: written
// from the read position, the first block alone is all the server holds, and a late wake-up of the
// loop thread would run it dry just after the sound began.
//
// A lost connection (the server restarted, the client was disconnected) or a lost stream is
// re-established by the loop thread every 500 ms until it succeeds; a started device goes on
// playing. Reconnecting is off the steady path: it allocates and logs.

#include "platform/output/OutputDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ondabar::audio {

class PulseOutput final : public OutputDevice {
public:
    struct Settings {
        // Names the client and the stream in the desktop's mixer.
        std::string applicationName = "Ondabar";
        // How long the first connection attempt may take before it counts as "no server".
        uint32_t connectTimeoutMs = 3000;
        // Called once when the first connection attempt finds no server, on the loop thread (or
        // inside open, when the attempt fails there). It must not call close on this device: the
        // owner closes it later, from a control thread. Empty: keep trying.
        std::function<void()> noServerHandler;
    };

    explicit PulseOutput(std::string applicationName = "Ondabar");
    explicit PulseOutput(Settings settings);
    ~PulseOutput() override;

    std::string_view name() const override { return "pulse"; }
    // Starts the loop thread and the connection; does not wait for the server. Fails only when
    // the main loop cannot be made or started.
    AudioStatus open(OutputRenderSource* source) override;
    void close() override;
    AudioStatus start() override;
    AudioStatus stop() override;
    bool isRunning() const override;
    // Any thread: wakes the loop thread to write at once, when the last block rendered held less
    // audio than asked for; otherwise nothing (a few atomic operations).
    void renderSourceMayHaveAudio() override;
    bool appliesVolume() const override { return true; }
    void setVolume(float linear) override;

    enum class Connection { Closed, Connecting, Ready, NoServer };
    // Where the connection stands: Connecting until the server first answers, then Ready (also
    // while re-establishing a lost connection); NoServer when the first attempt found none.
    Connection connection() const;
    // Times the stream was re-established after a loss since open (for tests and diagnostics).
    uint32_t reconnectCount() const;
    // The server's index of the playback stream, or UINT32_MAX while there is none.
    uint32_t streamIndex() const;

    // Monotonic nanoseconds of the first time each step happened since open; 0 while it has not.
    // For the start-up breakdown of the benchmarks.
    struct Timeline {
        uint64_t openNs = 0;
        uint64_t contextReadyNs = 0;
        uint64_t streamReadyNs = 0;
        uint64_t firstStartNs = 0;      // first start() call
        uint64_t firstWriteNs = 0;      // first block written after it
        uint64_t firstSoundWriteNs = 0; // first block with audio written
        uint64_t grownNs = 0;           // the stream asked for the steady target
    };
    Timeline timeline() const;

    // Steady target latency and write size, milliseconds (ONDABAR_PULSE_LATENCY_MS overrides the
    // latency, 10 to 2000; writes are then a third of it), and the target of a start.
    static constexpr uint32_t kTargetLatencyMs = 150;
    static constexpr uint32_t kWriteSizeMs = 50;
    static constexpr uint32_t kStartLatencyMs = 20;

    struct State; // the loop-thread side; defined in PulseOutput.cpp

private:
    Settings settings_;
    std::unique_ptr<State> state_;
};

} // namespace ondabar::audio
