#pragma once

// The sleep timer: after the chosen time the music fades out over its last kFadeDuration and
// playback pauses; the volume is then the user's again for the next play. The timer owns no
// clock and no timer of its own: it reads the time from the clock it is given (the monotonic
// clock in the client, a clock of the test's in tests) and is ticked by its owner, as often as
// `tick` asks. The fade is a gain the owner applies on top of the user's volume through the
// player's mixer, whose ramp smooths each step, so the fade never clicks.
//
// Thread contract: one thread (the client's main thread).

#include <array>
#include <chrono>
#include <functional>
#include <optional>

namespace ondabar {

class SleepTimer {
public:
    using Clock = std::function<std::chrono::milliseconds()>;
    struct Actions {
        // The fade's gain: 1 is the user's volume, 0 silence.
        std::function<void(float gain)> setFadeGain;
        // The time is up: pause playback.
        std::function<void()> pause;
    };

    // The menu's choices, in minutes (besides off).
    static constexpr std::array<int, 4> kChoicesMinutes = {15, 30, 60, 90};
    static constexpr std::chrono::milliseconds kFadeDuration{10000};
    // Ticks during the fade: small steps (1/200 of the volume), each smoothed by the mixer's ramp.
    static constexpr std::chrono::milliseconds kFadeTick{50};

    SleepTimer(Clock clock, Actions actions);

    // Runs for `duration` from now (replacing a running timer, whose fade is undone).
    void start(std::chrono::milliseconds duration);
    // Turns the timer off; a fade under way is undone at once (the mixer ramps back up).
    void cancel();
    bool isRunning() const { return endsAt_.has_value(); }
    // The time left (zero when off).
    std::chrono::milliseconds remaining() const;
    // The minutes it was started with (0 when off).
    std::chrono::milliseconds duration() const { return duration_; }

    // Applies the fade and, at the end, pauses and restores the volume. Answers when it wants to be
    // ticked again: kFadeTick during the fade, else at the fade's start or in a second at most (so
    // a remaining time shown to the second stays current); nothing when off.
    std::optional<std::chrono::milliseconds> tick();

private:
    Clock clock_;
    Actions actions_;
    std::optional<std::chrono::milliseconds> endsAt_; // on the clock
    std::chrono::milliseconds duration_{0};
    float appliedGain_ = 1.0f;
};

} // namespace ondabar
