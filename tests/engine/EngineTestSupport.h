#pragma once

// Test support for the engine: a main thread (a loop thread with a RunLoopMainQueue installed),
// a delegate that records every event, and a scripted data source.

#include "engine/RPLAudioPlayer.h"
#include "engine/RPLAudioPlayerTestAccess.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"
#include "tests/common/ManualOutput.h"
#include "tests/common/PlayerEvents.h"
#include "tests/common/RecordingPlayerDelegate.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ondabar::testing {

// A data source that serves the bytes it was given on the run loop it is registered on, in
// chunks of `chunkBytes`, then ends. Scripted faults: fail after some reads, read negative once,
// read 0 bytes, or never end.
class ScriptedDataSource : public RPLDataSource {
public:
    explicit ScriptedDataSource(std::vector<uint8_t> bytes, uint32_t fileTypeHint = 0,
                                size_t chunkBytes = 4096)
        : bytes_(std::move(bytes))
        , hint_(fileTypeHint)
        , chunk_(chunkBytes) {}

    // Faults.
    int failAfterReads = -1;       // raise an error instead of the event after this many reads
    bool negativeReadOnce = false; // the first read returns -1
    bool zeroReads = false;        // every read returns 0
    bool holdEnd = false;          // never raise the end
    bool reportLength = true;
    std::optional<RPLDataSourceError> failWith; // the record the scripted failure comes with
    // In-stream titles, each announced (with its position) by the read that hands out the byte
    // at its position, or by the last read for a position at the end of the data.
    std::vector<std::pair<int64_t, std::string>> titles;

    int64_t length() const override { return reportLength ? static_cast<int64_t>(bytes_.size()) : 0; }
    int64_t position() const override { return position_.load(); }
    uint32_t audioFileTypeHint() const override { return hint_; }
    bool registerForEvents(const std::shared_ptr<RunLoop>& loop) override {
        std::lock_guard lock(mutex_);
        loop_ = loop;
        return true;
    }
    void unregisterForEvents() override {
        std::lock_guard lock(mutex_);
        loop_.reset();
        ++generation_;
    }
    void close() override { closed.store(true); }
    bool hasBytesAvailable() override { return true; }
    void seekToOffset(int64_t offset) override {
        position_.store(offset);
        seeks.fetch_add(1);
        lastSeekOffset.store(offset);
        schedule();
    }
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override {
        ++reads;
        if (negativeReadOnce) {
            negativeReadOnce = false;
            return -1;
        }
        if (zeroReads)
            return 0;
        const int64_t pos = position_.load();
        const int64_t left = static_cast<int64_t>(bytes_.size()) - pos;
        const int64_t n = std::min<int64_t>({left, size, static_cast<int64_t>(chunk_)});
        if (n <= 0)
            return 0;
        std::memcpy(buffer, bytes_.data() + pos, static_cast<size_t>(n));
        for (const auto& [at, title] : titles)
            if (at >= pos &&
                (at < pos + n || (at == pos + n && pos + n == static_cast<int64_t>(bytes_.size()))))
                raiseMetadataChanged(this, RPLStreamMetadata{title, {}, at});
        position_.store(pos + n);
        return static_cast<int32_t>(n);
    }
    std::string description() const override { return "scripted"; }
    // Raises `statuses` one after the other from one task of the source's loop; `raised` counts
    // them once they are all out.
    void raiseStatuses(std::vector<RPLConnectionStatus> statuses) {
        std::shared_ptr<RunLoop> loop;
        {
            std::lock_guard lock(mutex_);
            loop = loop_;
        }
        if (!loop)
            return;
        auto self = std::static_pointer_cast<ScriptedDataSource>(shared_from_this());
        loop->perform([self, statuses = std::move(statuses)] {
            for (const auto& status : statuses)
                self->raiseConnectionStatusChanged(self.get(), status);
            self->statusesRaised.fetch_add(static_cast<int>(statuses.size()));
        });
    }
    std::atomic<int> statusesRaised{0};
    bool isRegistered() {
        std::lock_guard lock(mutex_);
        return loop_ != nullptr;
    }
    void setPlaybackBufferProbe(RPLPlaybackBufferProbe given) override {
        std::lock_guard lock(mutex_);
        probe_ = std::move(given);
    }
    // What the probe the reader gave answers now (nothing without a probe).
    std::optional<RPLPlaybackBufferLevel> askProbe() {
        RPLPlaybackBufferProbe probe;
        {
            std::lock_guard lock(mutex_);
            probe = probe_;
        }
        return probe ? probe() : std::nullopt;
    }

    std::atomic<bool> closed{false};
    std::atomic<int> seeks{0};
    std::atomic<int64_t> lastSeekOffset{-1};
    std::atomic<int> reads{0};

private:
    void schedule() {
        std::shared_ptr<RunLoop> loop;
        int generation;
        {
            std::lock_guard lock(mutex_);
            loop = loop_;
            generation = generation_;
        }
        if (!loop)
            return;
        auto self = std::static_pointer_cast<ScriptedDataSource>(shared_from_this());
        loop->perform([self, generation] { self->step(generation); });
    }
    void step(int generation) {
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_ || !loop_)
                return;
        }
        if (failAfterReads >= 0 && reads >= failAfterReads) {
            if (failWith)
                setError(*failWith);
            raiseErrorOccured(this);
            return;
        }
        if (position_.load() >= static_cast<int64_t>(bytes_.size()) && !zeroReads) {
            if (!holdEnd)
                raiseEof(this);
            return;
        }
        raiseDataAvailable(this);
        if (zeroReads && reads > 3)
            return;
        schedule();
    }

    std::vector<uint8_t> bytes_;
    uint32_t hint_;
    size_t chunk_;
    std::atomic<int64_t> position_{0};
    std::mutex mutex_; // guards loop_, generation_ and probe_
    std::shared_ptr<RunLoop> loop_;
    RPLPlaybackBufferProbe probe_;
    int generation_ = 0;
};

// A canonical 16-bit stereo 44.1 kHz WAV file holding `frames` frames of a counting pattern
// (left = frame index mod 30000 + 1, right = its negation), so that every frame is non-zero and
// its position can be read back from the PCM.
inline std::vector<uint8_t> makeWav(uint32_t frames, int16_t offset = 0) {
    std::vector<uint8_t> out(44 + static_cast<size_t>(frames) * 4);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
    std::memcpy(out.data(), "RIFF", 4);
    put32(4, static_cast<uint32_t>(out.size() - 8));
    std::memcpy(out.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, 44100);
    put32(28, 44100 * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(out.data() + 36, "data", 4);
    put32(40, frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(i % 30000 + 1 + offset);
        put16(44 + i * 4, static_cast<uint16_t>(v));
        put16(44 + i * 4 + 2, static_cast<uint16_t>(static_cast<int16_t>(-v)));
    }
    return out;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    const std::string s = data.str();
    return {s.begin(), s.end()};
}

inline audio::OutputDeviceFactory manualDevice() {
    return [] { return std::make_shared<testing::ManualOutput>(); };
}

inline std::shared_ptr<testing::ManualOutput> manualOutputOf(RPLAudioPlayer& player) {
    return std::dynamic_pointer_cast<testing::ManualOutput>(player.outputDevice());
}

template <typename P>
bool eventually(P&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
}

} // namespace ondabar::testing
