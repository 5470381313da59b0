#include "app/VolumeControl.h"

#include "app/platform/UserDefaults.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace ondabar {

const QString VolumeControl::kPreferenceKey = QStringLiteral("volume");

namespace {
double clampedVolume(double volume) {
    return std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0;
}
} // namespace

VolumeControl::VolumeControl(std::shared_ptr<UserDefaults> preferences)
    : preferences_(std::move(preferences)) {
    if (const auto stored = preferences_->objectForKey(kPreferenceKey); stored && stored->isDouble())
        volume_ = clampedVolume(stored->toDouble());
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelayMs);
    QObject::connect(&saveTimer_, &QTimer::timeout, [this] { save(); });
}

VolumeControl::~VolumeControl() {
    if (saveTimer_.isActive())
        save();
}

void VolumeControl::save() {
    saveTimer_.stop();
    preferences_->setObject(kPreferenceKey, QJsonValue(volume_));
}

void VolumeControl::attach(std::shared_ptr<AudioPlayerPort> player) {
    player_ = std::move(player);
    apply();
}

int VolumeControl::percent() const {
    return static_cast<int>(std::lround(volume_ * 100.0));
}

void VolumeControl::apply() {
    if (player_)
        player_->setVolume(static_cast<float>(volume_) * fadeGain_);
}

void VolumeControl::setVolume(double volume) {
    volume = clampedVolume(volume);
    if (volume == volume_)
        return;
    volume_ = volume;
    saveTimer_.start(); // every write of the preferences is a file flushed to the disk
    apply();
    for (const auto& observer : observers_)
        observer(volume_);
}

void VolumeControl::step(int direction) {
    const int now = percent();
    int next = direction > 0 ? (now / kStepPercent + 1) * kStepPercent
                             : ((now + kStepPercent - 1) / kStepPercent - 1) * kStepPercent;
    next = std::clamp(next, 0, 100);
    setVolume(next / 100.0);
}

void VolumeControl::scroll(int delta) {
    scrollRemainder_ += delta;
    const int notches = scrollRemainder_ / 120;
    if (notches == 0)
        return;
    scrollRemainder_ -= notches * 120;
    setVolume(std::clamp(percent() + notches * kScrollStepPercent, 0, 100) / 100.0);
}

void VolumeControl::setFadeGain(float gain) {
    fadeGain_ = std::isfinite(gain) ? std::clamp(gain, 0.0f, 1.0f) : 1.0f;
    apply();
}

} // namespace ondabar
