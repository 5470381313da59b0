#include "platform/output/PulseOutput.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ondabar::audio {

namespace {

constexpr uint64_t kRetryDelayUs = 500000;
// The server says within milliseconds that it plays a stream's first data; should it not, the
// device goes on without its word after this long.
constexpr uint64_t kStartedLimitUs = 100000;

pa_sample_spec sampleSpec() {
    pa_sample_spec spec;
    // The canonical format: signed 16-bit little-endian, interleaved.
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(kCanonicalSampleRate);
    spec.channels = static_cast<uint8_t>(kCanonicalChannelCount);
    return spec;
}

// The steady target latency: kTargetLatencyMs (fewer, larger writes keep the player and the sound
// server cheap), or ONDABAR_PULSE_LATENCY_MS (10 to 2000) for those who want a pause or a seek
// heard sooner at some CPU cost.
uint32_t steadyLatencyMs() {
    static const uint32_t value = [] {
        const char* text = std::getenv("ONDABAR_PULSE_LATENCY_MS");
        const long ms = text ? std::strtol(text, nullptr, 10) : 0;
        return ms >= 10 && ms <= 2000 ? static_cast<uint32_t>(ms) : PulseOutput::kTargetLatencyMs;
    }();
    return value;
}

// A target of `latencyMs` in the server, asked for in pieces of a third of it (at least 5 ms); the
// server starts playing once the target is buffered.
pa_buffer_attr bufferAttributes(uint32_t latencyMs) {
    const pa_sample_spec spec = sampleSpec();
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(latencyMs * 1000ull, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(std::max(latencyMs / 3, 5u) * 1000ull, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
}

// Owners of the libpulse objects; each releases its object the one way it must be released.
struct LoopFree {
    void operator()(pa_threaded_mainloop* loop) const noexcept { pa_threaded_mainloop_free(loop); }
};
struct ContextRelease {
    void operator()(pa_context* context) const noexcept {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamRelease {
    void operator()(pa_stream* stream) const noexcept {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_started_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
using LoopPtr = std::unique_ptr<pa_threaded_mainloop, LoopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextRelease>;
using StreamPtr = std::unique_ptr<pa_stream, StreamRelease>;

// An operation whose result nobody waits for.
void forget(pa_operation* operation) {
    if (operation)
        pa_operation_unref(operation);
}

// A main-loop timer, freed through the loop's API (also from inside its own callback).
class TimeEvent {
public:
    TimeEvent() = default;
    TimeEvent(const TimeEvent&) = delete;
    TimeEvent& operator=(const TimeEvent&) = delete;
    ~TimeEvent() { reset(); }

    void arm(pa_mainloop_api* api, uint64_t delayUs, pa_time_event_cb_t callback, void* userdata) {
        reset();
        timeval when;
        pa_timeval_add(pa_gettimeofday(&when), delayUs);
        api_ = api;
        event_ = api->time_new(api, &when, callback, userdata);
    }
    void reset() {
        if (event_)
            api_->time_free(event_);
        event_ = nullptr;
    }
    explicit operator bool() const { return event_ != nullptr; }

private:
    pa_mainloop_api* api_ = nullptr;
    pa_time_event* event_ = nullptr;
};

class IoEvent {
public:
    IoEvent() = default;
    IoEvent(const IoEvent&) = delete;
    IoEvent& operator=(const IoEvent&) = delete;
    ~IoEvent() {
        if (event_)
            api_->io_free(event_);
    }
    bool watch(pa_mainloop_api* api, int fd, pa_io_event_cb_t callback, void* userdata) {
        api_ = api;
        event_ = api->io_new(api, fd, PA_IO_EVENT_INPUT, callback, userdata);
        return event_ != nullptr;
    }

private:
    pa_mainloop_api* api_ = nullptr;
    pa_io_event* event_ = nullptr;
};

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1)
        : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Records the first time of a step (single writer per slot).
void markOnce(std::atomic<uint64_t>& slot) {
    if (slot.load(std::memory_order_relaxed) == 0)
        slot.store(monotonicNs(), std::memory_order_release);
}

} // namespace

// Everything the loop thread touches. The libpulse objects and the fields under "loop thread"
// are used only on the loop thread, or by open before the loop thread starts and by the teardown
// after it ended; the atomics are the control side's way in. Members are released in reverse
// order, the loop last, once the destructor has stopped the loop thread.
struct PulseOutput::State {
    State(const Settings& theSettings, OutputRenderSource* renderSource)
        : settings(theSettings)
        , source(renderSource) {}
    ~State() {
        if (loop)
            pa_threaded_mainloop_stop(loop.get());
    }

    const Settings& settings;
    OutputRenderSource* const source;

    LoopPtr loop;
    pa_mainloop_api* api = nullptr;
    UniqueFd wakeFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    IoEvent wakeEvent;
    TimeEvent connectTimer;
    TimeEvent retryTimer;
    TimeEvent startTimer; // how long the server may take to say it plays a start's lead-in
    ContextPtr context;
    StreamPtr stream;

    // Loop thread.
    enum class Latency { Start, Steady };
    Latency latency = Latency::Start;
    bool corked = true;
    bool draining = false;
    bool heardSound = false; // a block with audio was written since the last start
    // The server has begun to play what was written since the last start (its started
    // notification): audio written before then could end what it counts as an underrun.
    bool playing = false;
    // Bytes of the render source's silence written since its last audio frame (all that was
    // written since the start while heardSound is false).
    uint64_t silentBytes = 0;
    bool everConnected = false;
    bool contextWasReady = false; // the current context reached READY
    bool hadStream = false;
    bool announcedRetrying = false;
    bool streamTroubleAnnounced = false;
    float appliedVolume = -1.0f;
    double sampleTime = 0;

    // Control side.
    std::atomic<bool> wantRunning{false};
    std::atomic<float> volume{1.0f};
    std::atomic<bool> volumeWasSet{false};
    // Set by the loop thread when a block it rendered held less audio than it asked for (the
    // render source was waiting or ran dry); taken by renderSourceMayHaveAudio, which then wakes
    // the loop to write at once. Only then: the steady path keeps to the server's requests.
    std::atomic<bool> awaitingAudio{false};
    std::atomic<Connection> connection{Connection::Connecting};
    std::atomic<uint32_t> reconnects{0};
    std::atomic<uint32_t> streamIndex{PA_INVALID_INDEX};
    struct {
        std::atomic<uint64_t> open{0}, contextReady{0}, streamReady{0}, firstStart{0}, firstWrite{0},
            firstSoundWrite{0}, grown{0};
    } times;

    // Control thread, before the loop thread exists.
    bool begin() {
        markOnce(times.open);
        loop.reset(pa_threaded_mainloop_new());
        if (wakeFd.get() < 0 || !loop)
            return false;
        pa_threaded_mainloop_set_name(loop.get(), "ondabar-pulse");
        api = pa_threaded_mainloop_get_api(loop.get());
        if (!wakeEvent.watch(api, wakeFd.get(), &State::onWake, this))
            return false;
        connectTimer.arm(api, settings.connectTimeoutMs * 1000ull, &State::onConnectTimeout, this);
        connectContext();
        return pa_threaded_mainloop_start(loop.get()) >= 0;
    }

    void wake() {
        const uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd.get(), &one, sizeof one);
        (void)ignored;
    }

    // ---- loop thread ----

    void connectContext() {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, settings.applicationName.c_str());
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        context.reset(pa_context_new_with_proplist(api, settings.applicationName.c_str(), props));
        pa_proplist_free(props);
        if (!context) {
            scheduleRetry();
            return;
        }
        pa_context_set_state_callback(context.get(), &State::onContextState, this);
        if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            connectionFailed(pa_strerror(pa_context_errno(context.get())));
    }

    // The context failed or timed out (also when it was never made ready). Idempotent: libpulse
    // may report a failed connect both through the state callback and the return value. Logs
    // once per loss, not for every failed attempt to reconnect.
    void connectionFailed(const char* why) {
        if (!context)
            return;
        stream.reset();
        context.reset();
        streamIndex.store(PA_INVALID_INDEX, std::memory_order_release);
        if (contextWasReady)
            logf("PulseOutput lost the sound server (%s); reconnecting", why);
        else if (!everConnected && firstAttemptFailed(why))
            return;
        contextWasReady = false;
        scheduleRetry();
    }

    // The first connection attempt found no server. With a no-server handler the device hands
    // over and stops trying (true); without one it says so once and keeps trying (false).
    bool firstAttemptFailed(const char* why) {
        connectTimer.reset();
        if (settings.noServerHandler) {
            retryTimer.reset();
            if (connection.exchange(Connection::NoServer, std::memory_order_acq_rel) != Connection::NoServer)
                settings.noServerHandler();
            return true;
        }
        if (!announcedRetrying)
            logf("PulseOutput found no sound server (%s); trying again every 0.5 s", why);
        announcedRetrying = true;
        return false;
    }

    // The stream failed while the connection stands (killed, its sink removed, none to play to):
    // a new one follows. Logs once until a stream is ready again.
    void streamFailed() {
        if (!streamTroubleAnnounced)
            logf("PulseOutput playback stream ended (%s); recreating it",
                 pa_strerror(pa_context_errno(context.get())));
        streamTroubleAnnounced = true;
        stream.reset();
        streamIndex.store(PA_INVALID_INDEX, std::memory_order_release);
        scheduleRetry();
    }

    void createStream() {
        const pa_sample_spec spec = sampleSpec();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, settings.applicationName.c_str());
        stream.reset(pa_stream_new_with_proplist(context.get(), settings.applicationName.c_str(), &spec,
                                                 nullptr, props));
        pa_proplist_free(props);
        if (!stream) {
            scheduleRetry();
            return;
        }
        pa_stream_set_state_callback(stream.get(), &State::onStreamState, this);
        pa_stream_set_write_callback(stream.get(), &State::onWritable, this);
        pa_stream_set_started_callback(stream.get(), &State::onStarted, this);
        const pa_buffer_attr attr = bufferAttributes(kStartLatencyMs);
        latency = Latency::Start;
        heardSound = false;
        silentBytes = 0;
        draining = false;
        // Made corked: a start uncorks it once the first block is written (see applyRequests).
        corked = true;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        pa_cvolume cv;
        const pa_cvolume* initialVolume = nullptr;
        if (volumeWasSet.load(std::memory_order_acquire)) {
            const float v = volume.load(std::memory_order_acquire);
            pa_cvolume_set(&cv, 2, pa_sw_volume_from_linear(v));
            initialVolume = &cv;
            appliedVolume = v;
        }
        if (pa_stream_connect_playback(stream.get(), nullptr, &attr, flags, initialVolume, nullptr) < 0) {
            stream.reset();
            scheduleRetry();
        }
    }

    void scheduleRetry() {
        if (!retryTimer)
            retryTimer.arm(api, kRetryDelayUs, &State::onRetry, this);
    }

    void retarget(Latency wanted) {
        if (latency == wanted)
            return;
        latency = wanted;
        const pa_buffer_attr attr =
            bufferAttributes(wanted == Latency::Start ? kStartLatencyMs : steadyLatencyMs());
        forget(pa_stream_set_buffer_attr(stream.get(), &attr, nullptr, nullptr));
        if (wanted == Latency::Steady)
            markOnce(times.grown);
    }

    // At most this much of what was written is still queued in the server, given what it asks
    // for now (`writable`): the server asks for what its target lacks, and a request still on its
    // way only means it holds less. The larger of the server's target and the steady one is
    // taken, so a change of target on its way does not make the bound too small.
    size_t queuedBound(size_t writable) const {
        const pa_sample_spec spec = sampleSpec();
        size_t target = pa_usec_to_bytes(steadyLatencyMs() * 1000ull, &spec);
        if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream.get()))
            target = std::max<size_t>(target, attr->tlength);
        return writable >= target ? 0 : target - writable;
    }

    // Everything the server still holds of ours is the render source's silence: nothing but
    // silence was written since the start, or more of it than the server can hold since the
    // source's last audio frame (an underrun, a wait for the next item or after a seek).
    bool onlySilenceQueued(size_t writable) const {
        if (!heardSound)
            return true;
        return writable != static_cast<size_t>(-1) && silentBytes >= queuedBound(writable);
    }

    void countWritten(uint32_t frames, uint32_t audioFrames) {
        const uint64_t silence = uint64_t{frames - audioFrames} * kCanonicalBytesPerFrame;
        silentBytes = audioFrames > 0 ? silence : silentBytes + silence;
    }

    // Renders what the server asks for straight into its buffer.
    //
    // While the server holds nothing of ours but the silence the render source handed out (it
    // waited for its first audio, or ran out: its answer says how many of a block's frames are
    // audio), the first block with audio is written over that queued silence, from the server's
    // read position, so it is heard at once instead of after it; after a start the stream grows
    // to the steady target from then on. When the source's audio comes back sooner than the
    // server can have played its last audio (less silence written than it may hold), the audio
    // follows the silence: it is never written over audio still to be played. Audio that is
    // itself silent (a song that begins with digital silence) counts as audio: it is never
    // overwritten.
    void writeAvailable(size_t bytes) {
        constexpr size_t kFrameBytes = kCanonicalBytesPerFrame;
        if (!playing && !heardSound)
            return; // taken up once the server plays (onStarted)
        while (bytes >= kFrameBytes && stream && wantRunning.load(std::memory_order_acquire)) {
            const bool overSilence = onlySilenceQueued(pa_stream_writable_size(stream.get()));
            void* data = nullptr;
            size_t size = bytes;
            if (pa_stream_begin_write(stream.get(), &data, &size) < 0 || !data || size < kFrameBytes)
                return;
            const auto frames = static_cast<uint32_t>(size / kFrameBytes);
            auto* samples = static_cast<int16_t*>(data);
            const uint32_t audioFrames = source->renderOutput(samples, frames, sampleTime, 0);
            sampleTime += frames;
            if (audioFrames < frames)
                awaitingAudio.store(true, std::memory_order_release);
            const bool firstSound = overSilence && audioFrames > 0;
            if (pa_stream_write(stream.get(), data, static_cast<size_t>(frames) * kFrameBytes, nullptr, 0,
                                firstSound ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE) < 0)
                return;
            markOnce(times.firstWrite);
            const size_t written = static_cast<size_t>(frames) * kFrameBytes;
            bytes -= written;
            countWritten(frames, audioFrames);
            if (firstSound && !heardSound) {
                heardSound = true;
                markOnce(times.firstSoundWrite);
                retarget(Latency::Steady);
            }
            if (firstSound)
                bytes = std::max(bytes, topUpAfterFirstSound(written));
        }
    }

    // Written from the server's read position, a first sound is all the server holds of ours:
    // as little as one small request's worth (about 12 ms at the start target). What this answers
    // is written right after it, before the server asks, so that the queue holds a steady write's
    // worth at once and a late wake-up of this thread (a loaded machine) cannot run it dry, and
    // the sound break off, just after it began.
    static size_t topUpAfterFirstSound(size_t written) {
        const pa_sample_spec spec = sampleSpec();
        const size_t lead = pa_usec_to_bytes(kWriteSizeMs * 1000ull, &spec);
        return lead > written ? lead - written : 0;
    }

    // While the server holds nothing of ours but silence, the server asks for nothing until it
    // has played some of it. When the render source may have audio now, this asks it for a block
    // at once and, if that is audio, writes it over the queued silence from the server's read
    // position: one start target's worth after a start, everything the server may hold after an
    // underrun (so no silence of ours is left behind it). A block without audio is dropped (the
    // render source is asked as an offline device would ask, so it gives whole blocks of audio or
    // none, and what it was asked for is not counted as played); the silence already queued goes
    // on playing.
    void writeOverQueuedSilence(size_t writable) {
        if (!playing && !heardSound)
            return; // asked again once the server plays (onStarted)
        const pa_sample_spec spec = sampleSpec();
        size_t size = heardSound ? queuedBound(writable) : pa_usec_to_bytes(kStartLatencyMs * 1000ull, &spec);
        if (!heardSound && writable >= size)
            return; // the server asks for a whole block: writeAvailable renders it
        if (size < kCanonicalBytesPerFrame)
            return;
        void* data = nullptr;
        if (pa_stream_begin_write(stream.get(), &data, &size) < 0 || !data || size < kCanonicalBytesPerFrame)
            return;
        const auto frames = static_cast<uint32_t>(size / kCanonicalBytesPerFrame);
        const uint32_t audioFrames =
            source->renderOutput(static_cast<int16_t*>(data), frames, sampleTime, kRenderFlagOfflineRender);
        if (audioFrames == 0) {
            pa_stream_cancel_write(stream.get());
            awaitingAudio.store(true, std::memory_order_release);
            return;
        }
        if (pa_stream_write(stream.get(), data, static_cast<size_t>(frames) * kCanonicalBytesPerFrame,
                            nullptr, 0, PA_SEEK_RELATIVE_ON_READ) < 0)
            return;
        sampleTime += frames;
        if (audioFrames < frames)
            awaitingAudio.store(true, std::memory_order_release);
        countWritten(frames, audioFrames);
        heardSound = true;
        markOnce(times.firstWrite);
        markOnce(times.firstSoundWrite);
        retarget(Latency::Steady);
        if (const size_t more = topUpAfterFirstSound(static_cast<size_t>(frames) * kCanonicalBytesPerFrame))
            writeAvailable(more);
    }

    // A start target's worth of zeros of our own (not asked of the render source), written
    // before a start's first sound; see applyRequests.
    void writeLeadIn() {
        const pa_sample_spec spec = sampleSpec();
        void* data = nullptr;
        size_t size = pa_usec_to_bytes(kStartLatencyMs * 1000ull, &spec);
        if (pa_stream_begin_write(stream.get(), &data, &size) < 0 || !data || size < kCanonicalBytesPerFrame)
            return;
        size -= size % kCanonicalBytesPerFrame;
        std::memset(data, 0, size);
        if (pa_stream_write(stream.get(), data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        markOnce(times.firstWrite);
        silentBytes += size;
    }

    // Applies what control calls asked for: run state and volume.
    void applyRequests() {
        if (!stream || pa_stream_get_state(stream.get()) != PA_STREAM_READY)
            return;
        const bool running = wantRunning.load(std::memory_order_acquire);
        if (running && corked) {
            // Corked means drained: the buffer is empty, so a short target costs nothing here.
            // The stream starts with a lead-in of zeros, and nothing more is written until the
            // server has begun to play it: the data that ends what the server counts as an
            // underrun (a stream that plays with nothing queued, as after uncorking) makes it
            // rewind to play that data early, and it drops what it mixed of the stream meanwhile.
            // That must be our zeros, never the render source's first sound, which then replaces
            // the zeros still queued like any silence.
            heardSound = false;
            playing = false;
            silentBytes = 0;
            retarget(Latency::Start);
            writeLeadIn();
            corked = false;
            forget(pa_stream_cork(stream.get(), 0, nullptr, nullptr));
            startTimer.arm(api, kStartedLimitUs, &State::onStartLimit, this);
        }
        if (running) {
            size_t writable = pa_stream_writable_size(stream.get());
            if (writable != static_cast<size_t>(-1) && onlySilenceQueued(writable)) {
                writeOverQueuedSilence(writable);
                writable = pa_stream_writable_size(stream.get());
            }
            if (writable != static_cast<size_t>(-1))
                writeAvailable(writable);
        } else if (!corked && !draining) {
            // Let what the server holds play out, then cork so neither side keeps waking.
            draining = true;
            forget(pa_stream_drain(stream.get(), &State::onDrained, this));
        }
        const float v = volume.load(std::memory_order_acquire);
        if (volumeWasSet.load(std::memory_order_acquire) && v != appliedVolume) {
            pa_cvolume cv;
            pa_cvolume_set(&cv, 2, pa_sw_volume_from_linear(v));
            if (pa_operation* op = pa_context_set_sink_input_volume(
                    context.get(), pa_stream_get_index(stream.get()), &cv, nullptr, nullptr)) {
                pa_operation_unref(op);
                appliedVolume = v;
            }
        }
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->everConnected = true;
            self->contextWasReady = true;
            self->connectTimer.reset();
            self->connection.store(Connection::Ready, std::memory_order_release);
            markOnce(self->times.contextReady);
            self->createStream();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->connectionFailed(pa_strerror(pa_context_errno(c)));
            break;
        default:
            break;
        }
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
            self->streamTroubleAnnounced = false;
            self->streamIndex.store(pa_stream_get_index(s), std::memory_order_release);
            markOnce(self->times.streamReady);
            self->applyRequests();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            // Without the connection the context's own failure handles it.
            if (self->context && pa_context_get_state(self->context.get()) == PA_CONTEXT_READY)
                self->streamFailed();
            break;
        default:
            break;
        }
    }

    static void onWritable(pa_stream*, size_t bytes, void* userdata) {
        static_cast<State*>(userdata)->writeAvailable(bytes);
    }

    // The server plays what was written since the start (or, should it never say so, the time
    // it has to say so has passed): the render source is asked from now on.
    void startedPlaying() {
        startTimer.reset();
        if (playing)
            return;
        playing = true;
        applyRequests();
    }

    static void onStarted(pa_stream* s, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (s == self->stream.get())
            self->startedPlaying();
    }

    static void onStartLimit(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        static_cast<State*>(userdata)->startedPlaying();
    }

    static void onDrained(pa_stream* s, int, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (s != self->stream.get())
            return;
        self->draining = false;
        if (self->wantRunning.load(std::memory_order_acquire) || self->corked)
            return;
        self->corked = true;
        forget(pa_stream_cork(s, 1, nullptr, nullptr));
    }

    static void onRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        self->retryTimer.reset();
        if (self->connection.load(std::memory_order_acquire) == Connection::NoServer)
            return;
        if (!self->context)
            self->connectContext();
        else if (!self->stream && pa_context_get_state(self->context.get()) == PA_CONTEXT_READY)
            self->createStream();
    }

    static void onConnectTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        self->connectTimer.reset();
        if (self->everConnected)
            return;
        if (self->context)
            self->connectionFailed("no answer in time");
        else
            self->firstAttemptFailed("no answer in time");
    }

    static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
        uint64_t count;
        ssize_t ignored = ::read(fd, &count, sizeof count);
        (void)ignored;
        static_cast<State*>(userdata)->applyRequests();
    }
};

PulseOutput::PulseOutput(std::string applicationName)
    : PulseOutput(Settings{std::move(applicationName), Settings{}.connectTimeoutMs, {}}) {}

PulseOutput::PulseOutput(Settings settings)
    : settings_(std::move(settings)) {}

PulseOutput::~PulseOutput() {
    close();
}

AudioStatus PulseOutput::open(OutputRenderSource* source) {
    if (state_)
        return kAudioOK;
    if (!source)
        return kAudioErrDeviceUnavailable;
    auto state = std::make_unique<State>(settings_, source);
    if (!state->begin()) {
        logf("PulseOutput cannot start its main loop");
        return kAudioErrDeviceUnavailable; // `state` releases what begin made
    }
    state_ = std::move(state);
    return kAudioOK;
}

void PulseOutput::close() {
    if (!state_)
        return;
    // After the loop thread has ended nothing renders or calls back; then everything is released.
    pa_threaded_mainloop_stop(state_->loop.get());
    state_.reset();
}

AudioStatus PulseOutput::start() {
    if (!state_)
        return kAudioErrDeviceUnavailable;
    uint64_t none = 0;
    state_->times.firstStart.compare_exchange_strong(none, monotonicNs(), std::memory_order_acq_rel);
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

void PulseOutput::renderSourceMayHaveAudio() {
    if (state_ && state_->awaitingAudio.exchange(false, std::memory_order_acq_rel))
        state_->wake();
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

PulseOutput::Connection PulseOutput::connection() const {
    return state_ ? state_->connection.load(std::memory_order_acquire) : Connection::Closed;
}

uint32_t PulseOutput::reconnectCount() const {
    return state_ ? state_->reconnects.load(std::memory_order_acquire) : 0;
}

uint32_t PulseOutput::streamIndex() const {
    return state_ ? state_->streamIndex.load(std::memory_order_acquire) : PA_INVALID_INDEX;
}

PulseOutput::Timeline PulseOutput::timeline() const {
    Timeline t;
    if (!state_)
        return t;
    const auto& s = state_->times;
    t.openNs = s.open.load(std::memory_order_acquire);
    t.contextReadyNs = s.contextReady.load(std::memory_order_acquire);
    t.streamReadyNs = s.streamReady.load(std::memory_order_acquire);
    t.firstStartNs = s.firstStart.load(std::memory_order_acquire);
    t.firstWriteNs = s.firstWrite.load(std::memory_order_acquire);
    t.firstSoundWriteNs = s.firstSoundWrite.load(std::memory_order_acquire);
    t.grownNs = s.grown.load(std::memory_order_acquire);
    return t;
}

} // namespace ondabar::audio
