// The output devices and the graph's run state: ManualOutput, NullOutput pacing, WAV files,
// start / stop / running, device selection, and the render thread against control threads.

#include "GraphDriver.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/output/NullOutput.h"
#include "platform/output/OutputDevices.h"
#include "platform/output/WavFileOutput.h"
#include "tests/common/ManualOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace ondabar::audio::testing {
namespace {

using ondabar::testing::ManualOutput;

using namespace std::chrono_literals;

void fillCounter(int16_t* s, uint32_t n, uint64_t* frame) {
    for (uint32_t i = 0; i < n; ++i, ++*frame) {
        s[2 * i] = static_cast<int16_t>(*frame & 0x7FFF);
        s[2 * i + 1] = static_cast<int16_t>(-static_cast<int16_t>(*frame & 0x7FFF));
    }
}

// Waits (generously) until `condition` holds.
template <typename F> bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string tempPath(const char* name) {
    return (std::string(::testing::TempDir()) + "ondabar-" + std::to_string(::getpid()) + "-" + name);
}

TEST(ManualOutputDevice, RendersChosenBlocksOnlyWhileStarted) {
    auto device = std::make_shared<ManualOutput>();
    device->setMaximumFramesPerRender(300);
    uint64_t frame = 0;
    GraphDriver driver(
        {}, [device] { return device; }, [&](int16_t* s, uint32_t n) { fillCounter(s, n, &frame); });
    driver.createAudioGraph();
    ASSERT_EQ(driver.errorCount.load(), 0);
    bool running = true;
    ASSERT_EQ(driver.audioGraph->isRunning(&running), kAudioOK);
    EXPECT_FALSE(running);

    // Stopped: silence, and the callback is not called.
    std::vector<int16_t> out = device->render(500);
    EXPECT_EQ(out, std::vector<int16_t>(1000, 0));
    EXPECT_EQ(driver.callbackCount.load(), 0u);

    ASSERT_TRUE(driver.startAudioGraph());
    ASSERT_EQ(driver.audioGraph->isRunning(&running), kAudioOK);
    EXPECT_TRUE(running);
    out = device->render(700); // blocks of 300, 300, 100
    EXPECT_EQ(driver.callbackCount.load(), 3u);
    EXPECT_EQ(driver.largestRequest.load(), 300u);
    EXPECT_EQ(out[2 * 699], 699);

    // A stop made by the render callback itself takes effect after the block it is in.
    driver.afterRender = [&](uint32_t) { driver.audioGraph->stop(); };
    out = device->render(900);
    EXPECT_EQ(driver.callbackCount.load(), 4u);
    EXPECT_EQ(out[2 * 299], 999);
    EXPECT_EQ(out[2 * 300], 0);
    ASSERT_EQ(driver.audioGraph->isRunning(&running), kAudioOK);
    EXPECT_FALSE(running);
    EXPECT_EQ(driver.audioGraph->stop(), kAudioOK); // stopping a stopped graph does nothing
    driver.afterRender = nullptr;
    ASSERT_TRUE(driver.startAudioGraph());
    out = device->render(10);
    EXPECT_EQ(out[0], 1000);
}

TEST(NullOutputDevice, IsPacedByTheClockAndStopsPromptly) {
    auto device = std::make_shared<NullOutput>(441);
    uint64_t frame = 0;
    GraphDriver driver(
        {}, [device] { return device; }, [&](int16_t* s, uint32_t n) { fillCounter(s, n, &frame); });
    driver.createAudioGraph();
    ASSERT_EQ(driver.errorCount.load(), 0);
    const uint64_t startMs = monotonicMs();
    ASSERT_TRUE(driver.startAudioGraph());
    ASSERT_TRUE(eventually([&] { return driver.framesRequested.load() >= 22050; }));
    const uint64_t elapsedMs = monotonicMs() - startMs;
    // Half a second of audio takes about half a second (generous bounds: a loaded machine).
    EXPECT_GE(elapsedMs, 400u);
    EXPECT_LE(elapsedMs, 5000u);
    EXPECT_EQ(driver.largestRequest.load(), 441u);

    // A stop ends the render calls at once: at most the block the thread was about to render when
    // it stopped still comes, however late the thread runs.
    driver.stopAudioGraph();
    const uint64_t calls = driver.callbackCount.load();
    std::this_thread::sleep_for(150ms);
    EXPECT_LE(driver.callbackCount.load(), calls + 1);
    ASSERT_TRUE(driver.startAudioGraph());
    EXPECT_TRUE(eventually([&] { return driver.callbackCount.load() > calls + 2; }));
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(WavFileOutputDevice, WritesExactlyTheRenderedFramesWithAPatchedHeader) {
    const std::string path = tempPath("exact.wav");
    auto device = std::make_shared<WavFileOutput>(path, /*fast=*/true, 1000);
    uint64_t frame = 0;
    constexpr uint64_t kFrames = 25000; // 25 blocks; the callback stops the graph in the last
    GraphDriver driver(
        {}, [device] { return device; }, [&](int16_t* s, uint32_t n) { fillCounter(s, n, &frame); });
    driver.afterRender = [&](uint32_t) {
        if (frame >= kFrames)
            driver.audioGraph->stop();
    };
    driver.createAudioGraph();
    ASSERT_EQ(driver.errorCount.load(), 0);
    ASSERT_TRUE(driver.startAudioGraph());
    ASSERT_TRUE(eventually([&] {
        bool running = true;
        driver.audioGraph->isRunning(&running);
        return !running && device->framesWritten() == kFrames;
    }));
    // A stopped device leaves a valid file: the header already has the size.
    ASSERT_TRUE(eventually([&] { return le32(readFile(path), 40) == kFrames * 4; }));

    driver.audioGraph->uninitialize(); // closes the file
    const std::vector<uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 44 + kFrames * 4);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(bytes, 4), 36 + kFrames * 4);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(bytes, 16), 16u);
    EXPECT_EQ(le32(bytes, 20), 1u | (2u << 16)); // PCM, two channels
    EXPECT_EQ(le32(bytes, 24), 44100u);
    EXPECT_EQ(le32(bytes, 28), 44100u * 4);
    EXPECT_EQ(le32(bytes, 32), 4u | (16u << 16));
    EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
    std::vector<int16_t> expected(kFrames * 2);
    uint64_t f = 0;
    fillCounter(expected.data(), kFrames, &f);
    EXPECT_EQ(std::memcmp(bytes.data() + 44, expected.data(), kFrames * 4), 0);
    EXPECT_FALSE(device->writeFailed());
    std::remove(path.c_str());
}

// What an offline WAV device keeps of blocks that are audio, silence without audio, and a short
// block at the end, compared with a paced device, which plays every block as it comes. Through a
// chain with state (equalizer with gains, mixer at a lowered volume) the offline file must equal
// the same chain fed the audio alone: a dropped block leaves the nodes' state untouched.
TEST(WavFileOutputDevice, OfflineKeepsOnlyTheAudioOfEachBlockAndPacedKeepsEverything) {
    constexpr uint32_t kBlock = 441;
    constexpr uint32_t kEnd = 300;                              // frames of audio in the last, short block
    const std::vector<int> withGaps = {1, 0, 0, 1, 0, 1, 1, 2}; // 1 audio, 0 none, 2 the short end
    const std::vector<int> audioOnly = {1, 1, 1, 1, 2};
    struct Case {
        const char* what;
        bool fast;
        bool processing; // equalizer with gains and a mixer at 0.8
    };
    const Case cases[] = {{"offline, output alone", true, false},
                          {"offline, equalizer and mixer", true, true},
                          {"paced, output alone", false, false}};
    // Renders `script` through a WAV device and returns the file's frames (interleaved s16).
    const auto renderScript = [&](const Case& c, const std::vector<int>& script) {
        const std::string path = tempPath("offline.wav");
        auto device = std::make_shared<WavFileOutput>(path, c.fast, kBlock);
        DriverOptions options;
        options.enableVolumeMixer = c.processing;
        if (c.processing)
            options.equalizerBandFrequencies = {200, 2000};
        GraphDriver driver(
            options, [device] { return device; }, nullptr);
        uint64_t frame = 0;
        size_t step = 0;
        std::atomic<bool> ended{false};
        driver.audioSource = [&](int16_t* s, uint32_t n, bool offline) -> uint32_t {
            EXPECT_EQ(offline, c.fast);
            const int what = step < script.size() ? script[step] : 0;
            ++step;
            std::memset(s, 0, static_cast<size_t>(n) * 4);
            if (what == 0)
                return 0;
            const uint32_t audio = what == 1 ? n : kEnd;
            fillCounter(s, audio, &frame);
            return audio;
        };
        driver.afterRender = [&](uint32_t) {
            if (step >= script.size() && !ended.exchange(true))
                driver.audioGraph->stop();
        };
        driver.createAudioGraph();
        EXPECT_EQ(driver.errorCount.load(), 0);
        if (c.processing) {
            driver.setGain(9.0f, 0);
            driver.setGain(-6.0f, 1);
            driver.setVolume(0.8f);
        }
        EXPECT_TRUE(driver.startAudioGraph());
        EXPECT_TRUE(eventually([&] {
            bool running = true;
            driver.audioGraph->isRunning(&running);
            return ended.load() && !running;
        }));
        driver.audioGraph->uninitialize(); // closes the file once the block in progress is written
        const std::vector<uint8_t> bytes = readFile(path);
        std::remove(path.c_str());
        EXPECT_GE(bytes.size(), 44u);
        EXPECT_EQ(le32(bytes, 40), bytes.size() - 44) << "the header has the size";
        std::vector<int16_t> samples((bytes.size() - 44) / 2);
        std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
        return samples;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int16_t> out = renderScript(c, withGaps);
        if (!c.fast) {
            // Every block, the silent ones and the short block's silent tail included.
            std::vector<int16_t> expected(withGaps.size() * kBlock * 2, 0);
            uint64_t f = 0;
            for (size_t i = 0; i < withGaps.size(); ++i)
                if (withGaps[i] != 0)
                    fillCounter(expected.data() + i * kBlock * 2, withGaps[i] == 1 ? kBlock : kEnd, &f);
            ASSERT_GE(out.size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
            continue;
        }
        const std::vector<int16_t> expected = renderScript(c, audioOnly);
        EXPECT_EQ(out.size(), (4 * kBlock + kEnd) * 2);
        EXPECT_EQ(out, expected);
    }
}

TEST(WavFileOutputDevice, AnUnwritablePathFailsToOpen) {
    WavFileOutput device("/nonexistent-dir/out.wav", true);
    struct NoSource final : OutputRenderSource {
        uint32_t renderOutput(int16_t*, uint32_t, double, RenderFlags) noexcept override { return 0; }
    } source;
    EXPECT_EQ(device.open(&source), kAudioErrDeviceUnavailable);
}

TEST(OutputSelectionText, ParsesTheKnownForms) {
    struct Case {
        const char* text;
        const char* device; // nullptr: malformed
        const char* path;
        bool fast;
    };
    const Case cases[] = {
        {"pulse", "pulse", "", false},
        {"null", "null", "", false},
        {"null,fast", "null", "", true},
        {"wav:/tmp/a b.wav", "wav", "/tmp/a b.wav", false},
        {"wav:out.wav,fast", "wav", "out.wav", true},
        {"pulse,fast", nullptr, "", false},
        {"wav:", nullptr, "", false},
        {"wav", nullptr, "", false},
        {"null:x", nullptr, "", false},
        {"", nullptr, "", false},
        {"alsa", nullptr, "", false},
        {"null,slow", nullptr, "", false},
    };
    for (const Case& c : cases) {
        const auto s = parseOutputSelection(c.text);
        ASSERT_EQ(s.has_value(), c.device != nullptr) << c.text;
        if (!s)
            continue;
        EXPECT_EQ(s->device->name, c.device) << c.text;
        EXPECT_EQ(s->path, c.path) << c.text;
        EXPECT_EQ(s->fast, c.fast) << c.text;
        EXPECT_EQ(makeOutputDevice(*s)->name(), c.device) << c.text;
    }
}

// Every row's usage form selects that row, and the lists the usage texts show are the rows'.
TEST(OutputSelectionText, UsageTextsListTheRows) {
    size_t fastRows = 0;
    for (const OutputDeviceKind& kind : outputDeviceKinds()) {
        std::string form(kind.usage);
        if (kind.takesPath) {
            ASSERT_TRUE(form.ends_with(":PATH")) << form;
            form.replace(form.size() - 4, 4, "/tmp/x.out");
        }
        const auto selection = parseOutputSelection(form);
        ASSERT_TRUE(selection) << form;
        EXPECT_EQ(selection->device, &kind) << form;
        EXPECT_EQ(parseOutputSelection(form + ",fast").has_value(), kind.supportsFast) << form;
        fastRows += kind.supportsFast;
    }
    EXPECT_EQ(outputDeviceUsages().size(), outputDeviceKinds().size());
    EXPECT_EQ(outputDeviceNames(OutputDevicesListed::FastOnly).size(), fastRows);
    EXPECT_EQ(listedWords({"a", "b", "c"}), "a, b or c");
    EXPECT_EQ(listedWords({"a", "b", "c"}, "|", "|"), "a|b|c");
    EXPECT_EQ(listedWords({"a", "b"}, ", ", " or ", "--output "), "--output a or --output b");
    EXPECT_EQ(listedWords({"one"}), "one");
    EXPECT_EQ(listedWords({}), "");
}

TEST(OutputSelectionText, TheEnvironmentChoosesTheDefaultDevice) {
    const char* saved = std::getenv("ONDABAR_AUDIO_OUTPUT");
    const std::string savedValue = saved ? saved : "";
    const std::string path = tempPath("env.wav");
    setenv("ONDABAR_AUDIO_OUTPUT", ("wav:" + path + ",fast").c_str(), 1);
    auto device = makeDefaultOutputDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "wav");
    EXPECT_TRUE(static_cast<WavFileOutput&>(*device).isFast());
    setenv("ONDABAR_AUDIO_OUTPUT", "null", 1);
    EXPECT_EQ(makeDefaultOutputDevice()->name(), "null");
    if (saved)
        setenv("ONDABAR_AUDIO_OUTPUT", savedValue.c_str(), 1);
    else
        unsetenv("ONDABAR_AUDIO_OUTPUT");
}

// The render thread (a fast null device) against control threads that change volume, gains, the
// equalizer switch and the connections all the time. ThreadSanitizer checks the interplay; the
// test checks that the sound never stops and nothing fails.
TEST(GraphThreads, LiveChangesWhileTheRenderThreadRuns) {
    auto device = std::make_shared<NullOutput>(512, /*fast=*/true);
    DriverOptions options;
    options.enableVolumeMixer = true;
    options.equalizerBandFrequencies = {100, 1000, 10000};
    uint64_t frame = 0;
    GraphDriver driver(
        options, [device] { return device; },
        [&](int16_t* s, uint32_t n) { fillSine(s, n, 440.0, 0.3, &frame); });
    driver.createAudioGraph();
    ASSERT_EQ(driver.errorCount.load(), 0);
    ASSERT_TRUE(driver.startAudioGraph());
    std::atomic<bool> done{false};
    std::thread knobs([&] {
        for (int i = 0; !done.load(); ++i) {
            driver.setVolume(i % 2 ? 0.5f : 1.0f);
            driver.setGain(static_cast<float>(i % 13) - 6.0f, i % 3);
            if (i % 50 == 0)
                driver.setEqualizerEnabled(!driver.equalizerEnabled.load());
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(
        eventually([&] { return driver.switchCount.load() >= 6 && driver.framesRequested.load() > 200000; }));
    // A control-thread update of a running graph (nothing changed: no new plan).
    bool updated = true;
    EXPECT_EQ(driver.audioGraph->update(&updated), kAudioOK);
    // Stop and start from the control thread while it renders.
    for (int i = 0; i < 5; ++i) {
        driver.stopAudioGraph();
        driver.startAudioGraph();
    }
    const uint64_t calls = driver.callbackCount.load();
    EXPECT_TRUE(eventually([&] { return driver.callbackCount.load() > calls + 10; }));
    done = true;
    knobs.join();
    EXPECT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
}

} // namespace
} // namespace ondabar::audio::testing
