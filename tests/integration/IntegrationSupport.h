#pragma once

// Support for the whole-system tests: a real player on a null output with a recorded event list,
// child processes that can be signalled and fed keys, and small audio and junk files.

#include "engine/RPLAudioPlayer.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "platform/output/OutputDevices.h"
#include "tests/common/BuildPaths.h"
#include "tests/common/Eventually.h"
#include "tests/common/PlayerEvents.h"
#include "tests/common/RecordingPlayerDelegate.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TerminalScreen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar::integration {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::eventually;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A real player on a null output ("null,fast" renders ahead of real time, "null" is paced like a
// device), with a main thread of its own and an event recorder as its delegate.
class PlayerHarness {
public:
    explicit PlayerHarness(const std::string& output = "null,fast") {
        const auto selection = audio::parseOutputSelection(output);
        EXPECT_TRUE(selection.has_value()) << output;
        player_ =
            RPLAudioPlayer::initWithOptions({}, [selection] { return audio::makeOutputDevice(*selection); });
        player_->setDelegate(&events);
    }
    ~PlayerHarness() { dispose(); }
    RPLAudioPlayer& player() { return *player_; }
    void dispose() {
        if (disposed_)
            return;
        disposed_ = true;
        player_->setDelegate(nullptr);
        player_->dispose();
    }

    // The player's events as lines, waited for up to 20 s.
    testing::RecordingPlayerDelegate events{std::chrono::seconds(20)};

private:
    testing::MainThread mainThread_;
    std::shared_ptr<RPLAudioPlayer> player_;
    bool disposed_ = false;
};

using testing::TempFolder;

// A 44.1 kHz 16-bit stereo WAV holding `frames` frames of a quiet square wave.
inline std::string wavBytes(uint32_t frames) {
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t dataBytes = frames * 4;
    std::string out = "RIFF" + le32(36 + dataBytes) + "WAVEfmt " + le32(16) + le16(1) + le16(2) +
                      le32(44100) + le32(44100 * 4) + le16(4) + le16(16) + "data" + le32(dataBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const int16_t sample = (i / 50) % 2 ? 3000 : -3000;
        out += le16(static_cast<uint16_t>(sample)) + le16(static_cast<uint16_t>(sample));
    }
    return out;
}

// Bytes that hold no audio: nothing, random bytes, text, an HTML page.
struct Junk {
    const char* name;
    std::string bytes;
};
inline std::vector<Junk> junkFiles() {
    std::string random(1 << 20, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& byte : random) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    return {{"empty", ""},
            {"random", random},
            {"text", "Dear listener,\nthis file is a letter, not a song.\n"},
            {"html", "<!DOCTYPE html><html><head><title>Not found</title></head><body>nope</body></html>\n"}};
}

inline std::string fixturePath(const std::string& name) {
    return std::string(ONDABAR_SOURCE_DIR) + "/tests/fixtures/" + name;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child process with a stdin pipe whose output is collected on a thread of its own; it can be
// signalled and waited for with a deadline. Killed (SIGKILL) at destruction if still running.
// With a terminal, its stdin and stdout (and on request stderr) are a pseudo-terminal of that size
// (its controlling terminal, in a session of its own), stderr otherwise a pipe: `output` is what
// it wrote to the terminal, as bytes, and `terminalScreen` what the terminal shows.
class ChildProcess {
public:
    struct Terminal {
        int rows = 40;
        int columns = 100;
        bool stderrToo = false; // stderr on the terminal as well (else a pipe of its own)
    };
    // `env`: values to set; std::nullopt removes the variable.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 std::optional<Terminal> terminal = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void writeInput(const std::string& bytes);
    void signal(int signalNumber) const;
    // The exit status (or 128 + signal) once the process has ended and its output has been read;
    // empty at the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Waits until stdout holds `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until stderr holds `text`.
    bool waitForErrors(const std::string& text, std::chrono::milliseconds timeout);
    std::string output() const;
    std::string errors() const;
    bool hasTerminal() const { return hasTerminal_; }
    // With a terminal: the screen now, the lines it scrolled away and the titles set on it.
    std::string terminalScreen() const;
    std::vector<std::string> terminalScrollback() const;
    std::vector<std::string> terminalTitles() const;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool hasTerminal_ = false;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;                         // guarded by mutex_
    std::optional<testing::TerminalScreen> screen_; // guarded by mutex_
    bool drained_ = false;                          // guarded by mutex_: both pipes have reached their end
    std::thread reader_;
};

} // namespace ondabar::integration
