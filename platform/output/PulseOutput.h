#pragma once

// The desktop sound server's output (PulseAudio, or PipeWire's PulseAudio service): one playback
// stream named after the application, media role "music", 44.1 kHz s16 stereo.
//
// Threads. libpulse's threaded main loop is the render thread: the stream's write callback renders
// straight into the server's buffer (pa_stream_begin_write). Control calls never take the main
// loop's lock while it runs: start, stop and setVolume store atomics and wake the loop through an
// eventfd, whose handler (on the loop thread) corks, uncorks and sets the stream volume. So they
// may be called while holding a lock the render source takes, and from inside renderOutput.
//
// Latency: a target of about 150 ms in the server, refilled in writes of about 50 ms, so player
// and server wake rarely; a stop lets what is buffered play out (at most the target) and then
// corks the stream; a volume change is applied by the server at once.
//
// A lost connection (the server restarted, the client was disconnected) is re-established by the
// loop thread every 500 ms until it succeeds; a started device goes on playing. Reconnecting is
// off the steady path: it allocates and logs.

#include "platform/output/OutputDevice.h"

#include <atomic>
#include <memory>
#include <string>

namespace ondabar::audio {

class PulseOutput final : public OutputDevice {
public:
    // `applicationName` names the client and the stream in the desktop's mixer.
    explicit PulseOutput(std::string applicationName = "Ondabar");
    ~PulseOutput() override;

    std::string_view name() const override { return "pulse"; }
    AudioStatus open(OutputRenderSource* source) override;
    void close() override;
    AudioStatus start() override;
    AudioStatus stop() override;
    bool isRunning() const override;
    bool appliesVolume() const override { return true; }
    void setVolume(float linear) override;

    // Times the connection was re-established since open (for tests and diagnostics).
    uint32_t reconnectCount() const;
    // The server's index of the playback stream, or UINT32_MAX while there is none.
    uint32_t streamIndex() const;

    // Default target latency and write size, milliseconds (ONDABAR_PULSE_LATENCY_MS overrides the
    // latency; writes are then a third of it).
    static constexpr uint32_t kTargetLatencyMs = 150;
    static constexpr uint32_t kWriteSizeMs = 50;

    struct State; // the loop-thread side; defined in PulseOutput.cpp

private:
    std::string applicationName_;
    std::unique_ptr<State> state_;
};

} // namespace ondabar::audio
