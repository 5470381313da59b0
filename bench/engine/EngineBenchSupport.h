#pragma once

// What the engine benches share: their song (a 128 kbps stereo MP3 of a slowly rising tone, made
// by the ffmpeg tool) and a player delegate that only reports errors and the end.

#include "engine/RPLAudioPlayer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ondabar::bench {

// Writes `seconds` of the tone to `path`; false (and a line on stderr) when ffmpeg fails.
inline bool makeToneSong(const std::string& path, int seconds) {
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                             "\"aevalsrc=0.5*sin(2*PI*(220+5*t)*t):s=44100:d=" +
                             std::to_string(seconds) + "\" -ac 2 -b:a 128k '" + path + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return false;
    }
    return true;
}

// Says a player error on stderr; `finished` is set at an item's end or an error (main thread).
class QuietDelegate : public RPLAudioPlayerDelegate {
public:
    void didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) override {}
    void didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) override {}
    void stateChanged(RPLAudioPlayer*, RPLAudioPlayerState, RPLAudioPlayerState) override {}
    void didFinishPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&, RPLAudioPlayerStopReason, double,
                                     double) override {
        finished = true;
    }
    void unexpectedError(RPLAudioPlayer*, RPLAudioPlayerErrorCode code) override {
        std::fprintf(stderr, "player error %d\n", static_cast<int>(code));
        finished = true;
    }
    std::atomic<bool> finished{false};
};

} // namespace ondabar::bench
