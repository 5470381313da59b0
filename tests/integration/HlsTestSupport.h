#pragma once

// Support for the HLS whole-system tests: media made by ffmpeg in a temporary folder and a player
// rendering into a WAV file with a main thread of its own. The PCM comparisons against ffmpeg's
// decode of the source audio are tests/common/PcmComparison.h's.

#include "engine/RPLAudioPlayer.h"
#include "platform/MainQueue.h"
#include "platform/output/WavFileOutput.h"
#include "tests/common/BuildPaths.h"
#include "tests/common/Eventually.h"
#include "tests/common/LoopThread.h"
#include "tests/common/PcmComparison.h"
#include "tests/common/RecordingPlayerDelegate.h"
#include "tests/common/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar::hlstest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::correlation;
using testing::ffmpegDecode;
using testing::firstSound;
using testing::frameCount;
using testing::haveFfmpeg;
using testing::longestGap;
using testing::Pcm;
using testing::place;
using testing::readFileBytes;
using testing::readWavSamples;

// A tone whose pitch rises with time, different in each channel, with a little noise in it:
// no stretch of it repeats, so an alignment finds exactly one place.
inline std::string chirp(double seconds, int sampleRate = 44100, int base = 200) {
    const std::string b = std::to_string(base);
    return "-f lavfi -i \"aevalsrc=0.45*sin(2*PI*(" + b + "+150*t)*t)+0.1*(random(0)-0.5)|0.35*sin(2*PI*(" +
           b + "+100+110*t)*t)+0.1*(random(1)-0.5):s=" + std::to_string(sampleRate) +
           ":d=" + std::to_string(seconds) + "\"";
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A temporary folder that ffmpeg writes into and a web server serves; removed at the end unless
// ONDABAR_KEEP_MEDIA is set (to look at the media and the render of a failing test).
class MediaFolder {
public:
    MediaFolder() {
        if (std::getenv("ONDABAR_KEEP_MEDIA"))
            folder_.keep();
    }
    const fs::path& dir() const { return folder_.path(); }
    fs::path operator/(const std::string& name) const { return folder_.path() / name; }
    // Runs ffmpeg in the folder (or a subfolder, created first); true when it succeeded.
    bool ffmpeg(const std::string& arguments, const std::string& subfolder = "") const {
        const fs::path where = subfolder.empty() ? folder_.path() : folder_.path() / subfolder;
        fs::create_directories(where);
        const std::string command =
            "cd '" + where.string() + "' && ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments;
        return std::system(command.c_str()) == 0;
    }
    // The files a segment name pattern matched, in numeric order ("seg%d.ts" style names).
    std::vector<fs::path> numbered(const std::string& prefix, const std::string& suffix,
                                   const std::string& subfolder = "") const {
        std::vector<fs::path> found;
        for (int i = 0;; ++i) {
            const fs::path p = (subfolder.empty() ? folder_.path() : folder_.path() / subfolder) /
                               (prefix + std::to_string(i) + suffix);
            if (!fs::exists(p))
                return found;
            found.push_back(p);
        }
    }
    // The files joined into one (the stream the segments make).
    fs::path join(const std::vector<fs::path>& parts, const std::string& name) const {
        std::ofstream out(folder_.path() / name, std::ios::binary | std::ios::trunc);
        for (const auto& part : parts) {
            const auto bytes = readFileBytes(part);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        return folder_.path() / name;
    }

private:
    testing::TempFolder folder_{"ondabar-hls"};
};

using testing::eventually;

// A player that renders into `wavPath`: in real time (paced), or as fast as the audio comes.
class WavPlayer {
public:
    WavPlayer(std::string wavPath, bool fast)
        : path_(std::move(wavPath)) {
        const std::string path = path_;
        player = RPLAudioPlayer::initWithOptions(
            {}, [path, fast] { return std::make_shared<audio::WavFileOutput>(path, fast); });
        player->setDelegate(&events);
    }
    ~WavPlayer() { finish(); }
    // Ends the player (the WAV is complete afterwards).
    void finish() {
        if (!player)
            return;
        player->dispose();
        player->setDelegate(nullptr);
        main.loop().sync([] {});
        player.reset();
    }
    bool waitForEnd(std::chrono::milliseconds timeout = 60s) {
        return eventually([&] { return events.hasPrefix("finish "); }, timeout);
    }
    uint64_t framesWritten() const {
        const auto device = std::dynamic_pointer_cast<audio::WavFileOutput>(player->outputDevice());
        return device ? device->framesWritten() : 0;
    }
    Pcm output() const { return readWavSamples(path_); }

    testing::MainThread main;
    testing::RecordingPlayerDelegate events;
    std::shared_ptr<RPLAudioPlayer> player;

private:
    std::string path_;
};

// A shell command run in the background for the length of a test, in a process group of its own
// that is stopped by its id.
class Background {
public:
    explicit Background(const std::string& shellCommand) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", shellCommand.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ > 0)
            setpgid(pid_, pid_); // also here, so that stop() finds the group whoever runs first
    }
    ~Background() { stop(); }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM); // its own process group: the shell and what it started
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace ondabar::hlstest
