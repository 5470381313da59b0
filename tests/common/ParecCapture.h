#pragma once

// Records raw s16le stereo 44.1 kHz from a sound-server source (a sink's monitor) with parec,
// reading its output on a thread of its own. parec is started by posix_spawn and ended by its PID.
//
// Thread contract: `onSamples` runs on the reader thread for every block read, until stop()
// returns; construct and stop from one thread.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ondabar::testing {

class ParecCapture {
public:
    using SampleSink = std::function<void(const int16_t* samples, size_t count)>;

    // `device`: a source name ("@DEFAULT_MONITOR@", "nullsink.monitor"); `latencyMs`: what parec
    // asks the server for.
    ParecCapture(const std::string& device, int latencyMs, SampleSink onSamples)
        : onSamples_(std::move(onSamples)) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string deviceArgument = "--device=" + device;
        const std::string latencyArgument = "--latency-msec=" + std::to_string(latencyMs);
        const char* argv[] = {
            "parec",        deviceArgument.c_str(),  "--raw", "--format=s16le", "--rate=44100",
            "--channels=2", latencyArgument.c_str(), nullptr};
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            int16_t buffer[4096];
            ssize_t n;
            while ((n = ::read(fd_, buffer, sizeof buffer)) > 0)
                onSamples_(buffer, static_cast<size_t>(n) / 2);
        });
    }
    ~ParecCapture() { stop(); }
    ParecCapture(const ParecCapture&) = delete;
    ParecCapture& operator=(const ParecCapture&) = delete;

    // Ends parec (SIGTERM) and waits for it and the reader; no samples arrive after it returns.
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

private:
    SampleSink onSamples_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
};

} // namespace ondabar::testing
