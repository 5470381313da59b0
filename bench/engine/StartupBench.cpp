// Where the time to the first sound goes: the engine playing a 128 kbps MP3 from a loopback HTTP
// server into the sound server (PULSE_SERVER, or the desktop's), with every step timed from the
// player's construction, and what reaches the default sink's monitor (recorded with parec).
// Process start and dynamic linking are timed apart, as the median exec-to-exit time of
// `ondabar-play --version`, which maps every library the player maps.
//
//   engine_startup_bench [--runs N (default 7)] [--play PATH-OF-ondabar-play]
//
// Also times the construction of a player with the default device (ONDABAR_AUDIO_OUTPUT unset),
// which is what the tray client does on its main thread.
//
// Needs ffmpeg (to make the MP3) and parec. Prints a Markdown table of medians (min-max).

#include "bench/engine/EngineBenchSupport.h"
#include "datasources/RPLDataSourceWrapper.h"
#include "engine/RPLAudioPlayer.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/output/PulseOutput.h"
#include "tests/common/LoopThread.h"
#include "tests/common/ParecCapture.h"
#include "tests/support/HttpFaultServer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace ondabar;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kNone = 0;

void markOnce(std::atomic<uint64_t>& slot) {
    uint64_t none = kNone;
    slot.compare_exchange_strong(none, monotonicNs());
}

// The player's source, timed: when it was opened and when the player first read bytes from it.
class TimedSource final : public RPLDataSourceWrapper {
public:
    using RPLDataSourceWrapper::RPLDataSourceWrapper;
    void seekToOffset(int64_t offset) override {
        markOnce(openedNs);
        RPLDataSourceWrapper::seekToOffset(offset);
    }
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override {
        const int32_t n = RPLDataSourceWrapper::readIntoBuffer(buffer, size);
        if (n > 0)
            markOnce(firstReadNs);
        return n;
    }
    std::atomic<uint64_t> openedNs{kNone};
    std::atomic<uint64_t> firstReadNs{kNone};
};

// Records the default sink's monitor and remembers when the first sample above -54 dBFS arrived
// after `arm`.
class MonitorRecorder {
public:
    MonitorRecorder()
        : capture_("@DEFAULT_MONITOR@", 10, [this](const int16_t* samples, size_t count) {
            bytes_.fetch_add(count * 2);
            if (!armed_.load() || heardNs_.load() != kNone)
                return;
            for (size_t i = 0; i < count; ++i) {
                if (std::abs(samples[i]) > 65) { // -54 dBFS
                    heardNs_.store(monotonicNs());
                    break;
                }
            }
        }) {}
    bool delivering() const { return bytes_.load() > 0; }
    void arm() {
        heardNs_.store(kNone);
        armed_.store(true);
    }
    void disarm() { armed_.store(false); }
    uint64_t heardNs() const { return heardNs_.load(); }

private:
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> armed_{false};
    std::atomic<uint64_t> heardNs_{kNone};
    // Last: stopped (its reader joined) before the fields it writes go.
    ondabar::testing::ParecCapture capture_;
};

std::string medianSpread(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    if (values.empty())
        return "n/a";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%.1f (%.1f–%.1f)", median, values.front(), values.back());
    return text;
}

double msBetween(uint64_t fromNs, uint64_t toNs) {
    return fromNs && toNs ? static_cast<double>(static_cast<int64_t>(toNs - fromNs)) / 1e6 : -1.0;
}

// Median exec-to-exit time of `path --version`, in milliseconds.
double processStartMs(const std::string& path, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const uint64_t before = monotonicNs();
        pid_t pid = -1;
        const char* argv[] = {path.c_str(), "--version", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const bool spawned =
            posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!spawned)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        times.push_back(static_cast<double>(monotonicNs() - before) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Run {
    std::map<std::string, double> ms; // step -> ms after the player's construction began
};

const char* const kSteps[] = {
    "player constructed (initWithOptions returned)",
    "sound server connected",
    "playback stream ready",
    "output started",
    "source opened (HTTP request)",
    "first bytes read by the player",
    "first block written to the server",
    "first block with sound written",
    "first frame above −54 dBFS rendered",
    "stream grown to the steady target",
    "first sound at the sink's monitor",
};

Run playOnce(const std::string& url, float secondsToStart, MonitorRecorder& monitor) {
    Run run;
    bench::QuietDelegate delegate;
    std::shared_ptr<audio::PulseOutput> pulse;
    RPLAudioPlayerOptions options{};
    options.secondsRequiredToStartPlaying = secondsToStart;
    monitor.arm();
    const uint64_t t0 = monotonicNs();
    auto player = RPLAudioPlayer::initWithOptions(options, [&pulse] {
        pulse = std::make_shared<audio::PulseOutput>("ondabar-startup-bench");
        return pulse;
    });
    const uint64_t constructed = monotonicNs();
    player->setDelegate(&delegate);
    std::atomic<uint64_t> loudNs{kNone};
    player->addFrameFilter(
        [&loudNs](uint32_t, uint32_t, uint32_t frames, void* data) {
            if (loudNs.load(std::memory_order_relaxed) != kNone)
                return;
            const auto* samples = static_cast<const int16_t*>(data);
            for (uint32_t i = 0; i < 2 * frames; ++i)
                if (std::abs(samples[i]) > 65) {
                    markOnce(loudNs);
                    return;
                }
        },
        "first-loud-frame", std::nullopt);
    auto source = std::make_shared<TimedSource>(RPLAudioPlayer::dataSourceFromURL(RPLURL::fromString(url)));
    player->playDataSource(source);
    const uint64_t deadline = monotonicNs() + 5000000000ull;
    while (monitor.heardNs() == kNone && monotonicNs() < deadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms); // the growth of the stream, when it has not happened yet
    const audio::PulseOutput::Timeline t = pulse->timeline();
    const uint64_t heard = monitor.heardNs();
    monitor.disarm();
    player->setDelegate(nullptr);
    player->dispose();

    const uint64_t at[] = {constructed,
                           t.contextReadyNs,
                           t.streamReadyNs,
                           t.firstStartNs,
                           source->openedNs,
                           source->firstReadNs,
                           t.firstWriteNs,
                           t.firstSoundWriteNs,
                           loudNs.load(),
                           t.grownNs,
                           heard};
    for (size_t i = 0; i < std::size(kSteps); ++i)
        run.ms[kSteps[i]] = msBetween(t0, at[i]);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 7;
#ifdef ONDABAR_PLAY_PATH
    std::string playPath = ONDABAR_PLAY_PATH;
#else
    std::string playPath;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--play" && i + 1 < argc)
            playPath = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--play PATH-OF-ondabar-play]\n", argv[0]);
            return 2;
        }
    }

    unsetenv("ONDABAR_AUDIO_OUTPUT"); // the default device is measured as the desktop gets it
    char pattern[] = "/tmp/ondabar-startup-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    const std::string mp3 = (dir / "song.mp3").string();
    if (!bench::makeToneSong(mp3, 12))
        return 1;
    std::ifstream in(mp3, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::filesystem::remove_all(dir);

    test::HttpFaultServer server;
    if (!server.start())
        return 1;
    server.add("/song.mp3", test::Resource::file(bytes.str()));

    MonitorRecorder monitor;
    const uint64_t waitUntil = monotonicNs() + 10000000000ull;
    while (!monitor.delivering() && monotonicNs() < waitUntil)
        std::this_thread::sleep_for(10ms);
    if (!monitor.delivering()) {
        std::fprintf(stderr,
                     "the sink's monitor delivers nothing: is a sound server running (PULSE_SERVER)?\n");
        return 1;
    }

    testing::LoopThread mainThread;
    installMainQueue(std::make_shared<RunLoopMainQueue>(mainThread.loop()));

    struct Variant {
        const char* label;
        float secondsToStart;
        std::vector<Run> runs;
    };
    Variant variants[] = {{"start threshold 1 s (default)", 0.0f, {}}, {"start threshold 0.1 s", 0.1f, {}}};
    for (int r = 0; r < runs; ++r) {
        for (Variant& v : variants) {
            v.runs.push_back(playOnce(server.url("/song.mp3"), v.secondsToStart, monitor));
            std::this_thread::sleep_for(300ms); // the sink falls silent again
        }
    }
    // The default device (what the tray client and ondabar-play without --output use): how long
    // constructing a player takes with it, the sound-server probe included.
    std::vector<double> defaultConstruction;
    for (int r = 0; r < runs; ++r) {
        const uint64_t before = monotonicNs();
        auto player = RPLAudioPlayer::init();
        defaultConstruction.push_back(msBetween(before, monotonicNs()));
        player->dispose();
    }
    installMainQueue(nullptr);

    std::printf("## Start-up of the engine into the sound server (%d runs): ms after construction began, "
                "median (min–max)\n\n",
                runs);
    std::printf("| step | %s | %s |\n|---|---|---|\n", variants[0].label, variants[1].label);
    for (const char* step : kSteps) {
        std::printf("| %s |", step);
        for (const Variant& v : variants) {
            std::vector<double> values;
            for (const Run& run : v.runs)
                values.push_back(run.ms.at(step));
            std::printf(" %s |", medianSpread(values).c_str());
        }
        std::printf("\n");
    }
    std::printf("\nConstructing a player with the default device (ONDABAR_AUDIO_OUTPUT unset), the "
                "sound-server probe included: %s ms\n",
                medianSpread(defaultConstruction).c_str());
    if (!playPath.empty()) {
        const double startMs = processStartMs(playPath, 2 * runs + 1);
        std::printf(
            "\nProcess start and dynamic linking before that (`%s --version`, exec to exit, median of "
            "%d): %.1f ms\n",
            std::filesystem::path(playPath).filename().c_str(), 2 * runs + 1, startMs);
    }
    return 0;
}
