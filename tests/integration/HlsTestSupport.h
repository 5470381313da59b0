#pragma once

// Support for the HLS whole-system tests: media made by ffmpeg in a temporary folder, a player
// rendering into a WAV file with a main thread of its own, and PCM comparisons against ffmpeg's
// decode of the source audio.

#include "engine/RPLAudioPlayer.h"
#include "platform/MainQueue.h"
#include "platform/output/WavFileOutput.h"
#include "tests/common/LoopThread.h"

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

// A tone whose pitch rises with time, different in each channel, with a little noise in it:
// no stretch of it repeats, so an alignment finds exactly one place.
inline std::string chirp(double seconds, int sampleRate = 44100, int base = 200) {
    const std::string b = std::to_string(base);
    return "-f lavfi -i \"aevalsrc=0.45*sin(2*PI*(" + b + "+150*t)*t)+0.1*(random(0)-0.5)|0.35*sin(2*PI*(" +
           b + "+100+110*t)*t)+0.1*(random(1)-0.5):s=" + std::to_string(sampleRate) +
           ":d=" + std::to_string(seconds) + "\"";
}

inline bool haveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

inline std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
        char pattern[] = "/tmp/ondabar-hls-XXXXXX";
        if (mkdtemp(pattern))
            dir_ = pattern;
    }
    ~MediaFolder() {
        std::error_code ignored;
        if (!std::getenv("ONDABAR_KEEP_MEDIA"))
            fs::remove_all(dir_, ignored);
    }
    const fs::path& dir() const { return dir_; }
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    // Runs ffmpeg in the folder (or a subfolder, created first); true when it succeeded.
    bool ffmpeg(const std::string& arguments, const std::string& subfolder = "") const {
        const fs::path where = subfolder.empty() ? dir_ : dir_ / subfolder;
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
            const fs::path p =
                (subfolder.empty() ? dir_ : dir_ / subfolder) / (prefix + std::to_string(i) + suffix);
            if (!fs::exists(p))
                return found;
            found.push_back(p);
        }
    }
    // The files joined into one (the stream the segments make).
    fs::path join(const std::vector<fs::path>& parts, const std::string& name) const {
        std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
        for (const auto& part : parts) {
            const auto bytes = readBytes(part);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        return dir_ / name;
    }

private:
    fs::path dir_;
};

// Interleaved 44.1 kHz s16 stereo.
using Pcm = std::vector<int16_t>;

// ffmpeg's decode of a file as 44.1 kHz s16 stereo.
inline Pcm referenceDecode(const fs::path& path) {
    const std::string command =
        "ffmpeg -v error -nostdin -i '" + path.string() + "' -f s16le -ar 44100 -ac 2 -";
    Pcm out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    int16_t buffer[8192];
    size_t n = 0;
    while ((n = std::fread(buffer, sizeof(int16_t), std::size(buffer), pipe)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
    return out;
}

inline Pcm readWav(const fs::path& path) {
    const auto bytes = readBytes(path);
    Pcm pcm;
    if (bytes.size() <= 44)
        return pcm;
    pcm.resize((bytes.size() - 44) / 2);
    std::memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
    return pcm;
}

inline size_t frames(const Pcm& pcm) {
    return pcm.size() / 2;
}

// The first frame at or after `from` that is not silent.
inline size_t firstSound(const Pcm& pcm, size_t from = 0) {
    while (from < frames(pcm) && pcm[2 * from] == 0 && pcm[2 * from + 1] == 0)
        ++from;
    return from;
}

// The longest run of silent frames in [from, to).
inline size_t longestSilence(const Pcm& pcm, size_t from, size_t to) {
    size_t longest = 0, run = 0;
    for (size_t i = from; i < std::min(to, frames(pcm)); ++i) {
        run = (pcm[2 * i] == 0 && pcm[2 * i + 1] == 0) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The longest run of frames where `ours` is silent and `reference` is not, ours[from..] lined
// up with reference[referenceFrom..]: a gap the render has and the source audio does not.
inline size_t longestGap(const Pcm& ours, size_t from, const Pcm& reference, size_t referenceFrom,
                         size_t count) {
    size_t longest = 0, run = 0;
    for (size_t i = 0; i < count && from + i < frames(ours) && referenceFrom + i < frames(reference); ++i) {
        const size_t o = from + i, r = referenceFrom + i;
        const bool gap =
            ours[2 * o] == 0 && ours[2 * o + 1] == 0 && (reference[2 * r] != 0 || reference[2 * r + 1] != 0);
        const bool bothSilent = ours[2 * o] == 0 && ours[2 * o + 1] == 0;
        run = gap ? run + 1 : bothSilent ? run : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The same audio with every silent run longer than `minFrames` taken out (for renders that
// wrote silence while the player waited; see the tests that use it).
inline Pcm withoutSilence(const Pcm& pcm, size_t minFrames = 32) {
    Pcm out;
    size_t i = 0;
    while (i < frames(pcm)) {
        size_t j = i;
        while (j < frames(pcm) && pcm[2 * j] == 0 && pcm[2 * j + 1] == 0)
            ++j;
        if (j - i <= minFrames)
            out.insert(out.end(), pcm.begin() + static_cast<ptrdiff_t>(2 * i),
                       pcm.begin() + static_cast<ptrdiff_t>(2 * j));
        if (j < frames(pcm))
            out.insert(out.end(), pcm.begin() + static_cast<ptrdiff_t>(2 * j),
                       pcm.begin() + static_cast<ptrdiff_t>(2 * j + 2));
        i = j + 1;
    }
    return out;
}

// Pearson correlation of a[aFrom..aFrom+count) with b[bFrom..bFrom+count), both channels.
inline double correlation(const Pcm& a, size_t aFrom, const Pcm& b, size_t bFrom, size_t count,
                          size_t step = 1) {
    double sab = 0, saa = 0, sbb = 0, sa = 0, sb = 0;
    size_t n = 0;
    for (size_t i = 0; i < count; i += step) {
        if (aFrom + i >= frames(a) || bFrom + i >= frames(b))
            break;
        for (int c = 0; c < 2; ++c) {
            const double x = a[2 * (aFrom + i) + c], y = b[2 * (bFrom + i) + c];
            sab += x * y;
            saa += x * x;
            sbb += y * y;
            sa += x;
            sb += y;
            ++n;
        }
    }
    if (n < 2)
        return 0;
    const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
}

// Where in `reference` (searched in [from, to)) the audio `ours[at..at+window)` lies best, and
// how well it matches there: a coarse search on every other frame, then a fine one.
struct Placement {
    long referenceFrame = -1;
    double correlation = 0;
};
inline Placement place(const Pcm& reference, const Pcm& ours, size_t at, size_t window, long from, long to) {
    Placement best;
    from = std::max(from, 0L);
    to = std::min<long>(to, static_cast<long>(frames(reference)) - static_cast<long>(window));
    for (long r = from; r <= to; r += 2) {
        const double c = correlation(reference, static_cast<size_t>(r), ours, at, window, 4);
        if (c > best.correlation)
            best = {r, c};
    }
    const long coarse = best.referenceFrame;
    for (long r = std::max(from, coarse - 2); r <= std::min(to, coarse + 2); ++r) {
        const double c = correlation(reference, static_cast<size_t>(r), ours, at, window);
        if (r == std::max(from, coarse - 2) || c > best.correlation)
            best = {r, c};
    }
    return best;
}

// A main thread for the player's events.
class MainThread {
public:
    MainThread() { installMainQueue(std::make_shared<RunLoopMainQueue>(loop_.loop())); }
    ~MainThread() { installMainQueue(nullptr); }
    testing::LoopThread& loop() { return loop_; }

private:
    testing::LoopThread loop_;
};

// The player's events as text lines: "start", "buffered", "finish <stopReason>", "error <code>".
class Events : public RPLAudioPlayerDelegate {
public:
    void didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) override { add("start"); }
    void didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&) override {
        add("buffered");
    }
    void stateChanged(RPLAudioPlayer*, RPLAudioPlayerState state, RPLAudioPlayerState) override {
        add("state " + std::to_string(static_cast<int>(state)));
    }
    void didFinishPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId&, RPLAudioPlayerStopReason reason,
                                     double progress, double duration) override {
        {
            std::lock_guard lock(mutex_);
            finalProgress = progress;
            finalDuration = duration;
        }
        add("finish " + std::to_string(static_cast<int>(reason)));
    }
    void unexpectedError(RPLAudioPlayer*, RPLAudioPlayerErrorCode code) override {
        add("error " + std::to_string(static_cast<int>(code)));
    }
    bool has(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    bool hasPrefix(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.starts_with(prefix); });
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    double finalProgress = 0; // guarded by mutex_
    double finalDuration = 0; // guarded by mutex_

private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

template <typename P> bool eventually(P&& predicate, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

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
        return eventually([&] { return events.hasPrefix("finish"); }, timeout);
    }
    uint64_t framesWritten() const {
        const auto device = std::dynamic_pointer_cast<audio::WavFileOutput>(player->outputDevice());
        return device ? device->framesWritten() : 0;
    }
    Pcm output() const { return readWav(path_); }

    MainThread main;
    Events events;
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
