#pragma once

// Support for the live-stream tests: a main thread, a delegate that records the player's events
// and stream titles, and test audio made with ffmpeg. The PCM comparisons are
// tests/common/PcmComparison.h's.

#include "engine/RPLAudioPlayer.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "tests/common/BuildPaths.h"
#include "tests/common/IcecastServer.h"
#include "tests/common/PcmComparison.h"
#include "tests/common/RecordingPlayerDelegate.h"

#include <gtest/gtest.h>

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

// A player test against a real Icecast 2 on loopback: skipped when it is not installed; the
// test's player (if it made one) is disposed at the end and the events it posted have run.
class IcecastPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IcecastServer::available())
            GTEST_SKIP() << "icecast2 (or ffmpeg) is not installed: install Debian's icecast2 package";
    }
    void TearDown() override {
        if (player) {
            player->dispose();
            player->setDelegate(nullptr);
            player.reset();
        }
        main.loop().sync([] {});
    }

    MainThread main;
    RecordingPlayerDelegate events;
    std::shared_ptr<RPLAudioPlayer> player;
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

// A track of one steady tone at `hz` for `seconds`, 44.1 kHz stereo, tagged with `artist` and
// `title`: MP3 (`mp3Kbps`, ID3 tags) or Ogg Vorbis (comment header, by oggenc), by `path`'s ending.
inline bool makeToneTrack(const std::string& path, int hz, double seconds, const std::string& artist,
                          const std::string& title, int mp3Kbps = 128) {
    const std::string tone =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"sine=f=" + std::to_string(hz) +
        ":d=" + std::to_string(seconds) + ",aformat=cl=stereo\" -ar 44100";
    if (path.ends_with(".ogg"))
        return run(tone + " '" + path + ".wav' && oggenc --quiet -q 2 --artist '" + artist + "' --title '" +
                   title + "' -o '" + path + "' '" + path + ".wav' 2>/dev/null");
    return run(tone + " -c:a libmp3lame -b:a " + std::to_string(mp3Kbps) + "k -metadata artist='" + artist +
               "' -metadata title='" + title + "' '" + path + "'");
}

} // namespace ondabar::testing
