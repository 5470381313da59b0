#include "platform/output/SoundServerOrNullOutput.h"

#include "platform/Log.h"
#include "platform/output/NullOutput.h"
#ifdef ONDABAR_HAVE_PULSE
#include "platform/output/PulseOutput.h"
#endif

#include <mutex>

namespace ondabar::audio {

namespace {

#ifdef ONDABAR_HAVE_PULSE

// The sound server's output until its first connection attempt finds no server, then a null
// output in its place. The hand-over runs on the sound-server output's loop thread (or inside
// open); the sound-server output never made a stream then, so only one of the two ever renders.
//
// `mutex` guards `fallback`, `source`, `isOpen` and `wantRunning`. It is held only for a few
// stores and for calls that never wait for a render thread (opening, starting and stopping the
// null output, starting and stopping the sound-server output, telling either that the render
// source may have audio), so start and stop may be called
// from inside renderOutput and while holding a lock the render source takes. close waits for the
// render threads outside it.
class SoundServerOrNullOutput final : public OutputDevice {
public:
    SoundServerOrNullOutput() {
        PulseOutput::Settings settings;
        settings.noServerHandler = [this] { fallBack(); };
        pulse_ = std::make_unique<PulseOutput>(std::move(settings));
    }
    ~SoundServerOrNullOutput() override { close(); }

    std::string_view name() const override {
        std::lock_guard lock(mutex_);
        return fallback_ ? fallback_->name() : pulse_->name();
    }
    uint32_t maximumFramesPerRender() const override { return pulse_->maximumFramesPerRender(); }

    AudioStatus open(OutputRenderSource* source) override {
        {
            std::lock_guard lock(mutex_);
            if (isOpen_)
                return kAudioOK;
            if (!source)
                return kAudioErrDeviceUnavailable;
            isOpen_ = true;
            source_ = source;
        }
        if (pulse_->open(source) != kAudioOK)
            fallBack();
        return kAudioOK;
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            isOpen_ = false;
            wantRunning_ = false;
        }
        // Once the sound-server output's loop thread has ended, no hand-over can start.
        pulse_->close();
        std::shared_ptr<OutputDevice> fallback;
        {
            std::lock_guard lock(mutex_);
            fallback = std::move(fallback_);
            source_ = nullptr;
        }
        if (fallback)
            fallback->close();
    }

    AudioStatus start() override {
        std::lock_guard lock(mutex_);
        if (!isOpen_)
            return kAudioErrDeviceUnavailable;
        wantRunning_ = true;
        return fallback_ ? fallback_->start() : pulse_->start();
    }

    AudioStatus stop() override {
        std::lock_guard lock(mutex_);
        wantRunning_ = false;
        return fallback_ ? fallback_->stop() : pulse_->stop();
    }

    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return wantRunning_;
    }

    // Whichever output renders now (the null output ignores it unless it waits for audio).
    void renderSourceMayHaveAudio() override {
        std::lock_guard lock(mutex_);
        if (fallback_)
            fallback_->renderSourceMayHaveAudio();
        else
            pulse_->renderSourceMayHaveAudio();
    }

    // The sound server's stream volume; the null output discards the sound anyway.
    bool appliesVolume() const override { return true; }
    void setVolume(float linear) override { pulse_->setVolume(linear); }

private:
    void fallBack() {
        std::lock_guard lock(mutex_);
        if (!isOpen_ || fallback_)
            return;
        noticef("%s", kNoSoundServerLine);
        auto fallback = std::make_shared<NullOutput>();
        if (fallback->open(source_) != kAudioOK)
            return;
        if (wantRunning_)
            fallback->start();
        fallback_ = std::move(fallback);
    }

    std::unique_ptr<PulseOutput> pulse_;
    mutable std::mutex mutex_;
    std::shared_ptr<OutputDevice> fallback_;
    OutputRenderSource* source_ = nullptr;
    bool isOpen_ = false;
    bool wantRunning_ = false;
};

#endif

} // namespace

std::shared_ptr<OutputDevice> makeSoundServerOrNullOutput() {
#ifdef ONDABAR_HAVE_PULSE
    return std::make_shared<SoundServerOrNullOutput>();
#else
    noticef("%s", kNoSoundServerLine);
    return std::make_shared<NullOutput>();
#endif
}

} // namespace ondabar::audio
