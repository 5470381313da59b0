#pragma once

#include "app/EngineAudioPlayer.h"

#include <string>
#include <vector>

namespace ondabar::test {

// Forwards to the real player and records what the controller asked it to play.
class RecordingPlayer : public AudioPlayerPort {
public:
    RPLAudioPlayerState state() const override { return inner.state(); }
    RPLAudioPlayerStopReason stopReason() const override { return inner.stopReason(); }
    void play(const std::string& urlText) override {
        played.push_back(urlText);
        inner.play(urlText);
    }
    void pause() override { inner.pause(); }
    void resume() override { inner.resume(); }
    void setDelegate(RPLAudioPlayerDelegate* delegate) override { inner.setDelegate(delegate); }
    void setVolume(float linearGain) override { inner.setVolume(linearGain); }
    bool setPacketTap(std::shared_ptr<RPLPacketTap> tap) override {
        return inner.setPacketTap(std::move(tap));
    }

    EngineAudioPlayer inner;
    std::vector<std::string> played;
};

// The songs in the order they were handed over, each once however often it was handed over in a row.
inline std::vector<std::string> distinctInOrder(const std::vector<std::string>& urls) {
    std::vector<std::string> distinct;
    for (const auto& url : urls) {
        if (distinct.empty() || distinct.back() != url) {
            distinct.push_back(url);
        }
    }
    return distinct;
}

} // namespace ondabar::test
