#pragma once

// Support for the live-stream tests: a main thread, a delegate that records the player's events
// and stream titles, and test audio made with ffmpeg. The PCM comparisons are
// tests/common/PcmComparison.h's.

#include "engine/RPLAudioPlayer.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "tests/common/PcmComparison.h"
#include "tests/common/PlayerEvents.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondabar::testing {

// Records events as lines ("start ID", "buffered ID", "finish ID", "state S", "error C",
// "title ID TITLE"). Any thread.
class StreamEventRecorder : public RPLAudioPlayerDelegate, public EventLog {
public:
    void didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& id) override {
        add("start " + id.description());
    }
    void didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& id) override {
        add("buffered " + id.description());
    }
    void stateChanged(RPLAudioPlayer*, RPLAudioPlayerState state, RPLAudioPlayerState) override {
        add("state " + std::to_string(static_cast<int>(state)));
    }
    void didFinishPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& id, RPLAudioPlayerStopReason,
                                     double, double) override {
        add("finish " + id.description());
    }
    void unexpectedError(RPLAudioPlayer*, RPLAudioPlayerErrorCode code) override {
        add("error " + std::to_string(static_cast<int>(code)));
    }
    bool respondsToStreamTitleChanged() const override { return true; }
    void streamTitleChanged(RPLAudioPlayer*, const RPLQueueItemId& id, const RPLStreamTitle& title) override {
        add("title " + id.description() + " " + title.title);
    }
};

template <typename P> bool waitUntil(P&& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

inline bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A 20 s stereo chirp (never periodic, never silent), encoded by ffmpeg with `codecArguments`.
inline bool makeChirp(const std::string& path, const std::string& codecArguments) {
    return run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
               "\"aevalsrc=0.3*sin(2*PI*(220+40*t)*t)+0.05*sin(2*PI*3000*t)|0.3*sin(2*PI*(330+25*t)*t):"
               "s=44100:d=20\" " +
               codecArguments + " '" + path + "'");
}

} // namespace ondabar::testing
