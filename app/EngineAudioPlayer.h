#pragma once

#include "app/AudioPlayerPort.h"
#include "engine/RPLAudioPlayer.h"

#include <memory>

namespace ondabar {

// The app's audio player: one RPLAudioPlayer with its volume mixer, on the device the environment
// selects (ONDABAR_AUDIO_OUTPUT, else the sound server, else the null output). Main thread.
// Constructing it never waits for the sound server: the device connects on its own thread while
// the first song is fetched, and falls back to the null output by itself when no server answers.
class EngineAudioPlayer final : public AudioPlayerPort {
public:
    EngineAudioPlayer();
    // Detaches the delegate and ends the playback thread, so that nothing runs on while the
    // process exits.
    ~EngineAudioPlayer() override;

    RPLAudioPlayerState state() const override { return player_->state(); }
    RPLAudioPlayerStopReason stopReason() const override { return player_->stopReason(); }
    void play(const std::string& urlText) override { player_->play(urlText); }
    void pause() override { player_->pause(); }
    void resume() override { player_->resume(); }
    void setDelegate(RPLAudioPlayerDelegate* delegate) override { player_->setDelegate(delegate); }
    void setVolume(float linearGain) override { player_->setVolume(linearGain); }
    bool setPacketTap(std::shared_ptr<RPLPacketTap> tap) override {
        player_->setPacketTap(std::move(tap));
        return true;
    }

    const std::shared_ptr<RPLAudioPlayer>& player() const { return player_; }

private:
    std::shared_ptr<RPLAudioPlayer> player_;
};

} // namespace ondabar
