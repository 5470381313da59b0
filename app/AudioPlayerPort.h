#pragma once

#include "engine/RPLAudioPlayerTypes.h"

#include <memory>
#include <string>

namespace ondabar {

class RPLAudioPlayerDelegate;
class RPLPacketTap;

// What the app uses of its audio player. The app's player is an RPLAudioPlayer behind
// EngineAudioPlayer; tests put a scripted player here to drive the controller through every state.
// Main thread.
class AudioPlayerPort {
public:
    virtual ~AudioPlayerPort() = default;
    virtual RPLAudioPlayerState state() const = 0;
    // Why the player last stopped.
    virtual RPLAudioPlayerStopReason stopReason() const = 0;
    // Plays `urlText` now, in place of whatever plays; the text is also the item's identifier.
    virtual void play(const std::string& urlText) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Non-owning; the receiver of the player's events.
    virtual void setDelegate(RPLAudioPlayerDelegate* delegate) = 0;
    // The linear gain of the player's mixer (1 unchanged, 0 silent); changes are ramped.
    virtual void setVolume(float linearGain) = 0;
    // What the player reads, for a recorder (none takes it off). False when this player cannot
    // be listened to.
    virtual bool setPacketTap(std::shared_ptr<RPLPacketTap> tap) {
        (void)tap;
        return false;
    }
};

} // namespace ondabar
