// Measures the engine playing a 128 kbps MP3 from a loopback HTTP server in real time to the
// null output: CPU seconds (user + system) per minute of audio, peak resident memory, and the
// time from `play` to the first non-silent frame rendered.
//
//   engine_bench [seconds-of-audio (default 60)]
//
// Needs ffmpeg to make the MP3 (a tone, generated into a temporary folder).

#include "bench/engine/EngineBenchSupport.h"
#include "engine/RPLAudioPlayer.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/output/OutputDevices.h"
#include "tests/common/LoopThread.h"
#include "tests/support/HttpFaultServer.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace ondabar;

namespace {

// Counts all threads of this process, so the loopback server and the loop thread are included, but
// not the ffmpeg child. Seconds and microseconds are summed apart: 2 s and 500000 µs give 2.5.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    char pattern[] = "/tmp/ondabar-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir = pattern;
    const std::string mp3 = (dir / "song.mp3").string();
    if (!bench::makeToneSong(mp3, seconds + 2))
        return 1;
    std::ifstream in(mp3, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();

    test::HttpFaultServer server;
    if (!server.start())
        return 1;
    server.add("/song.mp3", test::Resource::file(bytes.str()));

    testing::LoopThread mainThread;
    installMainQueue(std::make_shared<RunLoopMainQueue>(mainThread.loop()));

    bench::QuietDelegate delegate;
    const auto selection = audio::parseOutputSelection("null");
    auto player =
        RPLAudioPlayer::initWithOptions({}, [selection] { return audio::makeOutputDevice(*selection); });
    player->setDelegate(&delegate);
    std::atomic<uint64_t> firstSoundNs{0};
    player->addFrameFilter(
        [&](uint32_t, uint32_t, uint32_t frames, void* data) {
            if (firstSoundNs.load(std::memory_order_relaxed) != 0)
                return;
            const auto* samples = static_cast<const int16_t*>(data);
            for (uint32_t i = 0; i < 2 * frames; ++i) {
                if (samples[i] != 0) {
                    firstSoundNs.store(monotonicNs(), std::memory_order_relaxed);
                    return;
                }
            }
        },
        "first-sound", std::nullopt);

    const double cpuBefore = cpuSeconds();
    const uint64_t playNs = monotonicNs();
    player->play(server.url("/song.mp3"));
    const uint64_t deadlineNs = playNs + static_cast<uint64_t>(seconds) * 1000000000ull;
    while (monotonicNs() < deadlineNs && !delegate.finished.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double playedSeconds = player->progress();
    const double cpu = cpuSeconds() - cpuBefore;
    player->dispose();
    player->setDelegate(nullptr);
    mainThread.sync([] {});
    installMainQueue(nullptr);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const uint64_t first = firstSoundNs.load();
    std::printf("audio played        %.1f s\n", playedSeconds);
    std::printf("cpu per audio min   %.3f s (user+sys)\n",
                playedSeconds > 0 ? cpu * 60.0 / playedSeconds : 0.0);
    std::printf("peak rss            %ld KiB\n", usage.ru_maxrss);
    std::printf("play to first sound %.1f ms\n", first ? static_cast<double>(first - playNs) / 1e6 : -1.0);
    std::filesystem::remove_all(dir);
    return 0;
}
