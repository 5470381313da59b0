#include "app/SleepTimer.h"

#include <algorithm>

namespace ondabar {

using std::chrono::milliseconds;

SleepTimer::SleepTimer(Clock clock, Actions actions)
    : clock_(std::move(clock))
    , actions_(std::move(actions)) {}

void SleepTimer::start(milliseconds duration) {
    cancel();
    duration_ = std::max(duration, milliseconds(0));
    endsAt_ = clock_() + duration_;
}

void SleepTimer::cancel() {
    endsAt_.reset();
    duration_ = milliseconds(0);
    if (appliedGain_ != 1.0f) {
        appliedGain_ = 1.0f;
        if (actions_.setFadeGain)
            actions_.setFadeGain(1.0f);
    }
}

milliseconds SleepTimer::remaining() const {
    if (!endsAt_)
        return milliseconds(0);
    return std::max(*endsAt_ - clock_(), milliseconds(0));
}

std::optional<milliseconds> SleepTimer::tick() {
    if (!endsAt_)
        return std::nullopt;
    const milliseconds left = remaining();
    if (left <= milliseconds(0)) {
        // Silent by now: pause, then hand the volume back for the next play.
        if (appliedGain_ != 0.0f && actions_.setFadeGain)
            actions_.setFadeGain(0.0f);
        endsAt_.reset();
        duration_ = milliseconds(0);
        if (actions_.pause)
            actions_.pause();
        appliedGain_ = 1.0f;
        if (actions_.setFadeGain)
            actions_.setFadeGain(1.0f);
        return std::nullopt;
    }
    if (left <= kFadeDuration) {
        // Silence is reached one tick before the end, so the mixer's ramp has reached it too when
        // playback pauses: the pause never cuts off a sound.
        const auto fading = (left - kFadeTick).count();
        const float gain = fading <= 0 ? 0.0f
                                       : static_cast<float>(fading) /
                                             static_cast<float>((kFadeDuration - kFadeTick).count());
        if (gain != appliedGain_) {
            appliedGain_ = gain;
            if (actions_.setFadeGain)
                actions_.setFadeGain(gain);
        }
        return std::min(kFadeTick, left);
    }
    return std::min(left - kFadeDuration, milliseconds(1000));
}

} // namespace ondabar
