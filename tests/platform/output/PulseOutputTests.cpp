// The whole path through a real sound server: a PulseAudio daemon with a null sink (scripts/test
// starts one and exports PULSE_SERVER). Each test loads a null sink of its own, so other tests
// playing at the same time do not mix into what it records from that sink's monitor.

#include "GraphDriver.h"

#include "platform/output/PulseOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ondabar::audio::testing {
namespace {

using namespace std::chrono_literals;

template <typename F> bool eventually(F condition, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Records raw s16le stereo from a monitor source with parec, on a reader thread.
class Recorder {
public:
    explicit Recorder(const std::string& source) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string device = "--device=" + source;
        const char* argv[] = {"parec",        device.c_str(),      "--raw", "--format=s16le", "--rate=44100",
                              "--channels=2", "--latency-msec=20", nullptr};
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            int16_t buffer[4096];
            ssize_t n;
            while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                samples_.insert(samples_.end(), buffer, buffer + n / 2);
            }
        });
    }
    ~Recorder() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool started() const { return pid_ > 0; }
    size_t frames() {
        std::lock_guard lock(mutex_);
        return samples_.size() / 2;
    }
    std::vector<int16_t> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<int16_t> samples_;
};

class PulseOutputPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP()
                << "PULSE_SERVER is not set: no sound server to test against (scripts/test starts one)";
        if (!soundServerAnswers())
            GTEST_SKIP() << "the sound server at PULSE_SERVER does not answer";
        sinkName_ = "ondabar_output_test_" + std::to_string(::getpid());
        const std::string index = run("pactl load-module module-null-sink sink_name=" + sinkName_ +
                                      " rate=44100 channels=2 format=s16le 2>/dev/null");
        moduleIndex_ = std::atoi(index.c_str());
        ASSERT_GT(moduleIndex_, 0) << "cannot load a null sink";
        // Streams without a device go to PULSE_SINK.
        setenv("PULSE_SINK", sinkName_.c_str(), 1);
    }
    void TearDown() override {
        driver_.reset();
        unsetenv("PULSE_SINK");
        if (moduleIndex_ > 0)
            run("pactl unload-module " + std::to_string(moduleIndex_));
    }

    GraphDriver& makeDriver(DriverOptions options = {}) {
        driver_ = std::make_unique<GraphDriver>(
            options, [] { return std::make_shared<PulseOutput>("ondabar-test"); },
            [this](int16_t* s, uint32_t n) { fillSine(s, n, 1000.0, 0.25, &frame_); });
        driver_->createAudioGraph();
        return *driver_;
    }
    PulseOutput& pulse() { return static_cast<PulseOutput&>(*driver_->audioGraph->outputDevice()); }
    // The sink-input block of `pactl list sink-inputs` for our stream.
    std::string ourSinkInput() {
        const std::string all = run("pactl list sink-inputs");
        const std::string header = "Sink Input #" + std::to_string(pulse().streamIndex()) + "\n";
        const size_t at = all.find(header);
        if (at == std::string::npos)
            return {};
        const size_t end = all.find("Sink Input #", at + header.size());
        return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    std::string sinkName_;
    int moduleIndex_ = 0;
    uint64_t frame_ = 0;
    std::unique_ptr<GraphDriver> driver_;
};

TEST_F(PulseOutputPath, AToneReachesTheSinkWithItsFrequencyAndLevel) {
    Recorder recorder(sinkName_ + ".monitor");
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(eventually([&] { return recorder.frames() > 0; })) << "the monitor delivers no data";

    GraphDriver& driver = makeDriver();
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    ASSERT_TRUE(driver.startAudioGraph());
    ASSERT_TRUE(eventually([&] { return driver.framesRequested.load() > 66150; })); // 1.5 s
    driver.stopAudioGraph();
    std::this_thread::sleep_for(600ms); // what the server holds plays out
    recorder.stop();

    const std::vector<int16_t> recorded = recorder.samples();
    size_t first = 0;
    while (first < recorded.size() / 2 && std::abs(recorded[2 * first]) < 2000)
        ++first;
    ASSERT_LT(first + 44100, recorded.size() / 2) << "the tone did not arrive";
    const size_t from = first + 4410; // skip the onset
    const double expectedDb = 20 * std::log10(0.25 / std::sqrt(2.0));
    EXPECT_NEAR(frequencyHz(recorded, from, 22050, 44100), 1000.0, 1.0);
    EXPECT_NEAR(rmsDb(recorded, from, 22050, 0), expectedDb, 0.5);
    EXPECT_NEAR(rmsDb(recorded, from, 22050, 1), expectedDb, 0.5);
}

TEST_F(PulseOutputPath, TheStreamAndItsVolumeShowInTheDesktopMixer) {
    GraphDriver& driver = makeDriver();
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    ASSERT_TRUE(driver.startAudioGraph());
    driver.setVolume(0.5f);
    std::string block;
    EXPECT_TRUE(eventually([&] {
        block = ourSinkInput();
        return block.find("/ -6.02 dB") != std::string::npos;
    })) << block;
    EXPECT_NE(block.find("media.role = \"music\""), std::string::npos) << block;
    EXPECT_NE(block.find("application.name = \"ondabar-test\""), std::string::npos) << block;
    // What the server holds for us stays near the target, so a pause or stop is heard within
    // about 0.2 s.
    const size_t latencyAt = block.find("Buffer Latency: ");
    ASSERT_NE(latencyAt, std::string::npos) << block;
    const long bufferUs = std::atol(block.c_str() + latencyAt + 16);
    EXPECT_GT(bufferUs, 50000) << "writes should be few and large";
    EXPECT_LT(bufferUs, 250000);

    // A stop ends the render calls at once (at most the write in progress finishes).
    driver.stopAudioGraph();
    std::this_thread::sleep_for(100ms);
    const uint64_t calls = driver.callbackCount.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(driver.callbackCount.load(), calls);
    // And the stream corks once what it held has played.
    EXPECT_TRUE(eventually([&] { return ourSinkInput().find("Corked: yes") != std::string::npos; }));
}

// A private daemon of our own (for the server-restart case, which must not disturb other tests):
// the same setup as scripts/lib/pulse.sh, in a temporary folder.
class PrivateDaemon {
public:
    PrivateDaemon() {
        char pattern[] = "/tmp/ondabar-output-pulse.XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir_ = pattern;
        run("mkdir -m 700 " + dir_ + "/runtime && mkdir " + dir_ + "/state " + dir_ + "/config");
    }
    ~PrivateDaemon() {
        stop();
        if (!dir_.empty())
            run("rm -rf " + dir_);
    }
    std::string server() const { return "unix:" + dir_ + "/runtime/native"; }
    bool start() {
        const std::string env = "PULSE_RUNTIME_PATH=" + dir_ + "/runtime PULSE_STATE_PATH=" + dir_ +
                                "/state XDG_CONFIG_HOME=" + dir_ + "/config ";
        run(env +
            "pulseaudio -n --daemonize=yes --use-pid-file=yes --exit-idle-time=-1 --disallow-exit=yes " +
            "--log-target=file:" + dir_ + "/pulseaudio.log " +
            "-L 'module-null-sink sink_name=nullsink rate=44100 channels=2 format=s16le' " +
            "-L 'module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/runtime/native' " +
            "</dev/null >/dev/null 2>&1");
        return eventually(
            [&] { return run("pactl -s " + server() + " info >/dev/null 2>&1 && echo ok") == "ok\n"; }, 10s);
    }
    void stop() {
        const std::string pid = run("cat " + dir_ + "/runtime/pid 2>/dev/null");
        if (std::atoi(pid.c_str()) <= 0)
            return;
        const pid_t p = std::atoi(pid.c_str());
        ::kill(p, SIGTERM);
        eventually([&] { return ::kill(p, 0) != 0; }, 10s);
        run("rm -f " + dir_ + "/runtime/pid");
    }

private:
    std::string dir_;
};

enum class Loss { StreamKilled, ServerRestarted };

class PulseOutputLoss : public PulseOutputPath, public ::testing::WithParamInterface<Loss> {
protected:
    void TearDown() override {
        driver_.reset();
        if (!savedServer_.empty())
            setenv("PULSE_SERVER", savedServer_.c_str(), 1);
        PulseOutputPath::TearDown();
    }
    std::string savedServer_;
};

TEST_P(PulseOutputLoss, ALostStreamOrConnectionIsReestablishedAndPlaybackGoesOn) {
    std::unique_ptr<PrivateDaemon> daemon;
    if (GetParam() == Loss::ServerRestarted) {
        daemon = std::make_unique<PrivateDaemon>();
        if (!daemon->start())
            GTEST_SKIP() << "cannot start a private sound server";
        savedServer_ = std::getenv("PULSE_SERVER");
        setenv("PULSE_SERVER", daemon->server().c_str(), 1);
        setenv("PULSE_SINK", "nullsink", 1);
    }
    GraphDriver& driver = makeDriver();
    ASSERT_EQ(driver.errorCount.load(), 0) << driver.lastError.load();
    ASSERT_TRUE(driver.startAudioGraph());
    ASSERT_TRUE(eventually([&] { return driver.framesRequested.load() > 8820; }));
    const uint32_t stream = pulse().streamIndex();
    ASSERT_NE(ourSinkInput(), "");

    if (GetParam() == Loss::StreamKilled) {
        // The server ends our stream (as a user's mixer can): through its command-line interface,
        // whose socket lies in the runtime folder beside the native one.
        std::string runtime = std::getenv("PULSE_SERVER");
        runtime = runtime.substr(runtime.find(':') + 1);
        runtime = runtime.substr(0, runtime.rfind('/'));
        const int cli = std::atoi(run("pactl load-module module-cli-protocol-unix").c_str());
        if (cli <= 0)
            GTEST_SKIP() << "the server's command-line interface is not available";
        const std::string out = run("PULSE_RUNTIME_PATH=" + runtime + " pacmd kill-sink-input " +
                                    std::to_string(stream) + " 2>&1");
        run("pactl unload-module " + std::to_string(cli));
        ASSERT_EQ(out, "") << "pacmd: " << out;
    } else {
        daemon->stop();
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(daemon->start());
    }
    ASSERT_TRUE(eventually([&] { return pulse().reconnectCount() >= 1; })) << "never reconnected";
    if (GetParam() == Loss::StreamKilled) {
        EXPECT_NE(pulse().streamIndex(), stream);
    }
    EXPECT_NE(ourSinkInput(), "");
    const uint64_t frames = driver.framesRequested.load();
    EXPECT_TRUE(eventually([&] { return driver.framesRequested.load() > frames + 22050; }))
        << "playback did not go on";
    driver_.reset(); // before the private daemon goes
}

INSTANTIATE_TEST_SUITE_P(Server, PulseOutputLoss,
                         ::testing::Values(Loss::StreamKilled, Loss::ServerRestarted), [](const auto& param) {
                             return std::string(param.param == Loss::StreamKilled ? "StreamKilled"
                                                                                  : "ServerRestarted");
                         });

} // namespace
} // namespace ondabar::audio::testing
