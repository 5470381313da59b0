/*
 * Creates the engine player on construction; destruction detaches the delegate before disposing of
 * it.
 */
#include "app/EngineAudioPlayer.h"

namespace ondabar {

EngineAudioPlayer::EngineAudioPlayer()
    : player_(RPLAudioPlayer::init()) {}

EngineAudioPlayer::~EngineAudioPlayer() {
    player_->setDelegate(nullptr);
    player_->dispose();
}

} // namespace ondabar
