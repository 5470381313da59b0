#pragma once

// Support for the live-stream tests: a main thread, a delegate that records the player's events
// and stream titles, test audio made with ffmpeg, and a comparison of rendered PCM with a
// reference decode that tolerates silence and the first frames after a splice (where a decoder
// that joined a stream mid-way has not yet converged), but nothing else.

#include "engine/RPLAudioPlayer.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"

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

class StreamMainThread {
public:
    StreamMainThread() { installMainQueue(std::make_shared<RunLoopMainQueue>(loop_.loop())); }
    ~StreamMainThread() { installMainQueue(nullptr); }
    LoopThread& loop() { return loop_; }

private:
    LoopThread loop_;
};

// Records events as lines ("start ID", "buffered ID", "finish ID", "state S", "error C",
// "title ID TITLE"). Any thread.
class StreamEventRecorder : public RPLAudioPlayerDelegate {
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
    void streamTitleChanged(RPLAudioPlayer*, const RPLQueueItemId& id, const std::string& title) override {
        add("title " + id.description() + " " + title);
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    bool has(const std::string& event) const {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    size_t countStartingWith(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& e : events())
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(
            lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }

private:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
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

// Interleaved 16-bit samples of a raw or WAV file (a WAV's 44-byte header skipped).
inline std::vector<int16_t> readSamples(const std::string& path, size_t headerBytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples;
    if (bytes.size() <= headerBytes)
        return samples;
    samples.resize((bytes.size() - headerBytes) / 2);
    std::memcpy(samples.data(), bytes.data() + headerBytes, samples.size() * 2);
    return samples;
}

// ffmpeg's decode of `path`, 44.1 kHz s16 stereo, interleaved.
inline std::vector<int16_t> referenceDecode(const std::string& path) {
    const std::string raw = path + ".raw";
    if (!run("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + path + "' -f s16le -ar 44100 -ac 2 '" +
             raw + "'"))
        return {};
    return readSamples(raw, 0);
}

struct PcmComparison {
    size_t audibleFrames = 0; // frames of the render outside silence
    size_t matchedFrames = 0; // of those, frames equal to the reference at one alignment
    size_t unmatchedStretches = 0;
    size_t longestUnmatchedFrames = 0;
};

// Two decodes of the same frames by different MP3 decoders (ours, ffmpeg's reference) differ by
// rounding: at most one step of the last bit, so two steps is "the same sample" here, while a
// shift, a gap or a repeat differs by far more.
inline bool sameSample(int16_t a, int16_t b) {
    return std::abs(int{a} - int{b}) <= 2;
}

// Walks the render: silence (all-zero windows) is skipped; every other stretch must equal the
// reference sample for sample (within rounding, `sameSample`) from some position on. Where a stretch stops
// matching (a splice: a reconnect, the source's loop point) the next alignment is searched again.
inline PcmComparison compareWithReference(const std::vector<int16_t>& out, const std::vector<int16_t>& ref) {
    constexpr size_t kWindow = 512; // samples (256 frames)
    PcmComparison result;
    size_t i = 0;
    size_t unmatchedRun = 0;
    auto closeUnmatched = [&] {
        if (unmatchedRun == 0)
            return;
        ++result.unmatchedStretches;
        result.longestUnmatchedFrames = std::max(result.longestUnmatchedFrames, unmatchedRun / 2);
        unmatchedRun = 0;
    };
    while (i + kWindow <= out.size()) {
        if (std::all_of(out.begin() + i, out.begin() + i + kWindow, [](int16_t s) { return s == 0; })) {
            closeUnmatched();
            i += kWindow;
            continue;
        }
        size_t at = std::string::npos;
        for (size_t r = 0; r + kWindow <= ref.size(); r += 2) {
            if (sameSample(ref[r], out[i]) &&
                std::equal(out.begin() + i, out.begin() + i + kWindow, ref.begin() + r, sameSample)) {
                at = r;
                break;
            }
        }
        if (at == std::string::npos) {
            // Searched again 64 frames on: the extent of a mismatch is known to that precision.
            result.audibleFrames += 64;
            unmatchedRun += 128;
            i += 128;
            continue;
        }
        closeUnmatched();
        size_t n = kWindow;
        while (i + n < out.size() && at + n < ref.size() && sameSample(out[i + n], ref[at + n]))
            ++n;
        n &= ~size_t{1};
        result.audibleFrames += n / 2;
        result.matchedFrames += n / 2;
        i += n;
    }
    closeUnmatched();
    return result;
}

} // namespace ondabar::testing
