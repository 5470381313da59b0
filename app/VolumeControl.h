#pragma once

// The volume the user sets: a preference (restored at the next start; written once it has rested
// for a moment, and at the end), applied to the player
// through its mixer, whose ramp makes every change click-free; the sleep timer's fade is a gain on
// top of it that is never stored. The menu's steps, the terminal's + and -, the mouse wheel over
// the tray icon and the desktop's media widgets (MPRIS Volume) all set it here.
//
// Thread contract: main thread.

#include "app/AudioPlayerPort.h"

#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace ondabar {

class UserDefaults;

class VolumeControl {
public:
    // The preference: the linear volume, 0 (mute) to 1 (the stream as it is).
    static const QString kPreferenceKey;
    // The menu's steps and the size of + and -.
    static constexpr int kStepPercent = 10;
    // Per notch of a mouse wheel (120 units of a scroll delta).
    static constexpr int kScrollStepPercent = 5;

    explicit VolumeControl(std::shared_ptr<UserDefaults> preferences);
    // Writes a volume not written yet.
    ~VolumeControl();

    // The player the volume goes to; it gets the current volume at once.
    void attach(std::shared_ptr<AudioPlayerPort> player);

    double volume() const { return volume_; }
    // The volume in percent, rounded.
    int percent() const;
    // Sets, stores and applies `volume` (clamped to 0..1; anything that is not a number is 0).
    void setVolume(double volume);
    // + and -: to the next step of kStepPercent in that direction.
    void step(int direction);
    // A mouse wheel's delta (120 per notch; positive is up, louder).
    void scroll(int delta);

    // The sleep timer's fade (1: none). Not stored.
    void setFadeGain(float gain);

    // Called after every change of the user's volume, with the new one.
    void observe(std::function<void(double volume)> observer) { observers_.push_back(std::move(observer)); }

    // How long the volume rests before it is written (a turning wheel or held + writes once).
    static constexpr int kSaveDelayMs = 400;

private:
    void apply();
    void save();

    std::shared_ptr<UserDefaults> preferences_;
    std::shared_ptr<AudioPlayerPort> player_;
    double volume_ = 1.0;
    float fadeGain_ = 1.0f;
    int scrollRemainder_ = 0; // a fraction of a notch, from high-resolution wheels
    QTimer saveTimer_;
    std::vector<std::function<void(double)>> observers_;
};

} // namespace ondabar
