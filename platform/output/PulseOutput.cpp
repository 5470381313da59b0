#include "platform/output/PulseOutput.h"

#include <algorithm>
#include <cstdlib>

#include "platform/Clock.h"
#include "platform/Log.h"

#include <pulse/pulseaudio.h>

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ondabar::audio {

namespace {

// The stream's target latency: kTargetLatencyMs (fewer, larger writes keep the player and the
// sound server cheap), or ONDABAR_PULSE_LATENCY_MS (10 to 2000) for those who want sound sooner
// after a start or a seek at some CPU cost. Writes are a third of it.
uint32_t targetLatencyMs() {
    static const uint32_t value = [] {
        const char* text = std::getenv("ONDABAR_PULSE_LATENCY_MS");
        const long ms = text ? std::strtol(text, nullptr, 10) : 0;
        return ms >= 10 && ms <= 2000 ? static_cast<uint32_t>(ms) : PulseOutput::kTargetLatencyMs;
    }();
    return value;
}

} // namespace
namespace {

constexpr uint64_t kRetryDelayUs = 500000;
constexpr uint64_t kOpenTimeoutUs = 3000000;

pa_sample_spec sampleSpec() {
    pa_sample_spec spec;
    // The canonical format: signed 16-bit little-endian, interleaved.
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(kCanonicalSampleRate);
    spec.channels = static_cast<uint8_t>(kCanonicalChannelCount);
    return spec;
}

} // namespace

// Everything the loop thread touches. Fields marked "loop" are used only on the loop thread or
// by control code holding the loop's lock (open and close); the atomics are the control side's
// way in.
struct PulseOutput::State {
    std::string applicationName;
    OutputRenderSource* source = nullptr;

    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;
    pa_context* context = nullptr;       // loop
    pa_stream* stream = nullptr;         // loop
    pa_io_event* wakeEvent = nullptr;    // loop
    pa_time_event* retryEvent = nullptr; // loop
    pa_time_event* openTimer = nullptr;  // loop
    int wakeFd = -1;

    // Loop thread only.
    bool corked = true;
    bool hadStream = false;
    bool openTimedOut = false;
    float appliedVolume = -1.0f;
    double sampleTime = 0;

    // Control side.
    std::atomic<bool> wantRunning{false};
    std::atomic<float> volume{1.0f};
    std::atomic<bool> volumeWasSet{false};
    std::atomic<bool> closing{false};
    std::atomic<uint32_t> reconnects{0};
    std::atomic<uint32_t> streamIndex{PA_INVALID_INDEX};
    std::atomic<bool> streamReady{false};
    std::atomic<bool> connectFailed{false};

    void wake() {
        const uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }

    // ---- loop thread ----

    void connectContext() {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName.c_str());
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        context = pa_context_new_with_proplist(api, applicationName.c_str(), props);
        pa_proplist_free(props);
        if (!context) {
            scheduleRetry();
            return;
        }
        pa_context_set_state_callback(context, &State::onContextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            dropConnection();
    }

    void createStream() {
        const pa_sample_spec spec = sampleSpec();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, applicationName.c_str());
        stream = pa_stream_new_with_proplist(context, applicationName.c_str(), &spec, nullptr, props);
        pa_proplist_free(props);
        if (!stream) {
            scheduleRetry();
            return;
        }
        pa_stream_set_state_callback(stream, &State::onStreamState, this);
        pa_stream_set_write_callback(stream, &State::onWritable, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        const uint32_t latencyMs = targetLatencyMs();
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(latencyMs * 1000ull, &spec));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(std::max(latencyMs / 3, 5u) * 1000ull, &spec));
        attr.fragsize = static_cast<uint32_t>(-1);
        const bool running = wantRunning.load(std::memory_order_acquire);
        corked = !running;
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (running ? 0 : PA_STREAM_START_CORKED));
        pa_cvolume cv;
        const pa_cvolume* initialVolume = nullptr;
        if (volumeWasSet.load(std::memory_order_acquire)) {
            const float v = volume.load(std::memory_order_acquire);
            pa_cvolume_set(&cv, 2, pa_sw_volume_from_linear(v));
            initialVolume = &cv;
            appliedVolume = v;
        }
        if (pa_stream_connect_playback(stream, nullptr, &attr, flags, initialVolume, nullptr) < 0) {
            dropStream();
            scheduleRetry();
        }
    }

    void dropStream() {
        streamReady.store(false, std::memory_order_release);
        streamIndex.store(PA_INVALID_INDEX, std::memory_order_release);
        if (!stream)
            return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) == PA_STREAM_READY ||
            pa_stream_get_state(stream) == PA_STREAM_CREATING)
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    void dropConnection() {
        dropStream();
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        scheduleRetry();
    }

    void scheduleRetry() {
        if (closing.load(std::memory_order_acquire) || retryEvent)
            return;
        timeval tv;
        pa_timeval_add(pa_gettimeofday(&tv), kRetryDelayUs);
        retryEvent = api->time_new(api, &tv, &State::onRetry, this);
    }

    // Renders what the server asks for straight into its buffer.
    void writeAvailable(size_t bytes) {
        constexpr size_t kFrameBytes = kCanonicalBytesPerFrame;
        while (bytes >= kFrameBytes && stream && wantRunning.load(std::memory_order_acquire)) {
            void* data = nullptr;
            size_t size = bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data || size < kFrameBytes)
                return;
            const auto frames = static_cast<uint32_t>(size / kFrameBytes);
            source->renderOutput(static_cast<int16_t*>(data), frames, sampleTime);
            sampleTime += frames;
            if (pa_stream_write(stream, data, static_cast<size_t>(frames) * kFrameBytes, nullptr, 0,
                                PA_SEEK_RELATIVE) < 0)
                return;
            bytes -= static_cast<size_t>(frames) * kFrameBytes;
        }
    }

    // Applies what control calls asked for: run state and volume.
    void applyRequests() {
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
            return;
        const bool running = wantRunning.load(std::memory_order_acquire);
        if (running && corked) {
            corked = false;
            if (pa_operation* op = pa_stream_cork(stream, 0, nullptr, nullptr))
                pa_operation_unref(op);
        }
        if (running) {
            const size_t writable = pa_stream_writable_size(stream);
            if (writable != static_cast<size_t>(-1))
                writeAvailable(writable);
        } else if (!corked) {
            // Let what the server holds play out, then cork so neither side keeps waking.
            if (pa_operation* op = pa_stream_drain(stream, &State::onDrained, this))
                pa_operation_unref(op);
        }
        const float v = volume.load(std::memory_order_acquire);
        if (volumeWasSet.load(std::memory_order_acquire) && v != appliedVolume) {
            pa_cvolume cv;
            pa_cvolume_set(&cv, 2, pa_sw_volume_from_linear(v));
            if (pa_operation* op = pa_context_set_sink_input_volume(context, pa_stream_get_index(stream), &cv,
                                                                    nullptr, nullptr)) {
                pa_operation_unref(op);
                appliedVolume = v;
            }
        }
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->createStream();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            if (!self->hadStream)
                self->connectFailed.store(true, std::memory_order_release);
            else if (!self->closing.load(std::memory_order_acquire))
                logf("PulseOutput lost the sound server (%s); reconnecting",
                     pa_strerror(pa_context_errno(c)));
            self->dropConnection();
            break;
        default:
            break;
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            if (self->hadStream) {
                self->reconnects.fetch_add(1, std::memory_order_acq_rel);
                logf("PulseOutput playback stream is back");
            }
            self->hadStream = true;
            self->streamIndex.store(pa_stream_get_index(s), std::memory_order_release);
            self->streamReady.store(true, std::memory_order_release);
            self->applyRequests();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            if (self->context && pa_context_get_state(self->context) == PA_CONTEXT_READY) {
                // The stream alone went away (killed, its sink removed): make a new one.
                if (!self->closing.load(std::memory_order_acquire))
                    logf("PulseOutput playback stream ended (%s); recreating it",
                         pa_strerror(pa_context_errno(self->context)));
                self->dropStream();
                self->scheduleRetry();
            }
            break;
        default:
            break;
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onWritable(pa_stream*, size_t bytes, void* userdata) {
        static_cast<State*>(userdata)->writeAvailable(bytes);
    }

    static void onDrained(pa_stream* s, int, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (s != self->stream || self->wantRunning.load(std::memory_order_acquire) || self->corked)
            return;
        self->corked = true;
        if (pa_operation* op = pa_stream_cork(s, 1, nullptr, nullptr))
            pa_operation_unref(op);
    }

    static void onRetry(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        a->time_free(e);
        self->retryEvent = nullptr;
        if (self->closing.load(std::memory_order_acquire))
            return;
        if (!self->context)
            self->connectContext();
        else if (!self->stream && pa_context_get_state(self->context) == PA_CONTEXT_READY)
            self->createStream();
    }

    static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
        uint64_t count;
        ssize_t ignored = ::read(fd, &count, sizeof count);
        (void)ignored;
        static_cast<State*>(userdata)->applyRequests();
    }

    static void onOpenTimeout(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        a->time_free(e);
        self->openTimer = nullptr;
        self->openTimedOut = true;
        pa_threaded_mainloop_signal(self->loop, 0);
    }
};

PulseOutput::PulseOutput(std::string applicationName)
    : applicationName_(std::move(applicationName)) {}

PulseOutput::~PulseOutput() {
    close();
}

AudioStatus PulseOutput::open(OutputRenderSource* source) {
    if (state_)
        return kAudioOK;
    if (!source)
        return kAudioErrDeviceUnavailable;
    auto state = std::make_unique<State>();
    state->applicationName = applicationName_;
    state->source = source;
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->loop = pa_threaded_mainloop_new();
    if (state->wakeFd < 0 || !state->loop) {
        if (state->wakeFd >= 0)
            ::close(state->wakeFd);
        if (state->loop)
            pa_threaded_mainloop_free(state->loop);
        logf("PulseOutput cannot create its main loop");
        return kAudioErrDeviceUnavailable;
    }
    pa_threaded_mainloop_set_name(state->loop, "ondabar-pulse");
    state->api = pa_threaded_mainloop_get_api(state->loop);

    pa_threaded_mainloop_lock(state->loop);
    state->wakeEvent =
        state->api->io_new(state->api, state->wakeFd, PA_IO_EVENT_INPUT, &State::onWake, state.get());
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), kOpenTimeoutUs);
    state->openTimer = state->api->time_new(state->api, &tv, &State::onOpenTimeout, state.get());
    state->connectContext();
    if (pa_threaded_mainloop_start(state->loop) < 0) {
        pa_threaded_mainloop_unlock(state->loop);
        state_ = std::move(state);
        close();
        logf("PulseOutput cannot start its main loop");
        return kAudioErrDeviceUnavailable;
    }
    while (!state->streamReady.load() && !state->connectFailed.load() && !state->openTimedOut)
        pa_threaded_mainloop_wait(state->loop);
    const bool ready = state->streamReady.load();
    if (state->openTimer) {
        state->api->time_free(state->openTimer);
        state->openTimer = nullptr;
    }
    pa_threaded_mainloop_unlock(state->loop);
    state_ = std::move(state);
    if (!ready) {
        close();
        logf("PulseOutput found no sound server");
        return kAudioErrDeviceUnavailable;
    }
    return kAudioOK;
}

void PulseOutput::close() {
    if (!state_)
        return;
    State& s = *state_;
    s.closing.store(true, std::memory_order_release);
    s.wantRunning.store(false, std::memory_order_release);
    pa_threaded_mainloop_lock(s.loop);
    s.dropStream();
    if (s.context) {
        pa_context_set_state_callback(s.context, nullptr, nullptr);
        pa_context_disconnect(s.context);
        pa_context_unref(s.context);
        s.context = nullptr;
    }
    if (s.retryEvent) {
        s.api->time_free(s.retryEvent);
        s.retryEvent = nullptr;
    }
    if (s.openTimer) {
        s.api->time_free(s.openTimer);
        s.openTimer = nullptr;
    }
    if (s.wakeEvent) {
        s.api->io_free(s.wakeEvent);
        s.wakeEvent = nullptr;
    }
    pa_threaded_mainloop_unlock(s.loop);
    pa_threaded_mainloop_stop(s.loop);
    pa_threaded_mainloop_free(s.loop);
    ::close(s.wakeFd);
    state_.reset();
}

AudioStatus PulseOutput::start() {
    if (!state_)
        return kAudioErrDeviceUnavailable;
    state_->wantRunning.store(true, std::memory_order_release);
    state_->wake();
    return kAudioOK;
}

AudioStatus PulseOutput::stop() {
    if (!state_)
        return kAudioOK;
    state_->wantRunning.store(false, std::memory_order_release);
    state_->wake();
    return kAudioOK;
}

bool PulseOutput::isRunning() const {
    return state_ && state_->wantRunning.load(std::memory_order_acquire);
}

void PulseOutput::setVolume(float linear) {
    if (!state_)
        return;
    state_->volume.store(linear, std::memory_order_release);
    state_->volumeWasSet.store(true, std::memory_order_release);
    state_->wake();
}

uint32_t PulseOutput::reconnectCount() const {
    return state_ ? state_->reconnects.load(std::memory_order_acquire) : 0;
}

uint32_t PulseOutput::streamIndex() const {
    return state_ ? state_->streamIndex.load(std::memory_order_acquire) : PA_INVALID_INDEX;
}

bool soundServerAnswers(int timeoutMs) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "ondabar-probe");
    bool ready = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs);
        while (monotonicMs() < deadline) {
            const pa_context_state_t st = pa_context_get_state(context);
            if (st == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(st))
                break;
            pa_mainloop_prepare(loop, 20000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        pa_context_disconnect(context);
    }
    if (context)
        pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

} // namespace ondabar::audio
