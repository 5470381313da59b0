#include "app/EngineAudioPlayer.h"

namespace ondabar {

namespace {
// The mixer carries the user's volume (and the sleep timer's fade) with a ramp, so a change never
// clicks; the sound server's own stream volume stays the desktop's.
RPLAudioPlayerOptions playerOptions() {
    RPLAudioPlayerOptions options;
    options.enableVolumeMixer = true;
    return options;
}
} // namespace

EngineAudioPlayer::EngineAudioPlayer()
    : player_(RPLAudioPlayer::initWithOptions(playerOptions())) {}

EngineAudioPlayer::~EngineAudioPlayer() {
    player_->setDelegate(nullptr);
    player_->dispose();
}

} // namespace ondabar
