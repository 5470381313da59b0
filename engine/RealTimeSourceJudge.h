#pragma once

// Whether the item being read comes from a source that delivers only in real time (plus its
// server's burst): a live broadcast, or a stream whose bytes arrive at about its bit rate (a slow
// network). Waiting for seconds of audio after an underrun gains nothing from such a source (it
// refills at the pace it plays), so the render callback resumes it after the short threshold
// (`secondsRequiredToPlayFromRealTimeSource`); a source that arrives fast keeps the full one.
//
// A source counts as real-time when
// - it says it is live (RPLDataSource::isLiveStream), or
// - it has been read for `kNoFillWindowMs` without once filling the PCM buffer (it cannot get
//   ahead of playback), or
// - during a rebuffering, the audio decoded in the latest window of at least `kMeasureMs` arrived
//   at less than `kRealTimeFactor` times real time. The windows follow one another, so a server's
//   burst on reconnecting (which says nothing of its pace) counts in the first one only.
//
// Playback thread only: updated as frames are committed, reset when a new item is read.
#include <cstdint>

namespace ondabar {

class RealTimeSourceJudge {
public:
    static constexpr uint64_t kNoFillWindowMs = 10000;
    static constexpr uint64_t kMeasureMs = 250;
    static constexpr double kRealTimeFactor = 1.5;
    static constexpr double kFramesPerSecond = 44100.0;

    // A new item is read from `nowMs` on.
    void reset(uint64_t nowMs) {
        *this = RealTimeSourceJudge();
        readingSinceMs_ = nowMs;
    }

    // After frames were committed: the item's decoded frame count, the last time the PCM buffer
    // was full (0: never), whether the player rebuffers, whether the source says it is live.
    // Answers the judgement.
    bool update(uint64_t nowMs, int64_t framesQueued, uint64_t bufferFullMs, bool rebuffering, bool live) {
        const uint64_t since = bufferFullMs > readingSinceMs_ ? bufferFullMs : readingSinceMs_;
        const bool neverAhead = nowMs >= since + kNoFillWindowMs;
        if (!rebuffering) {
            measuring_ = false;
            measuredSlow_ = false;
        } else if (!measuring_) {
            measuring_ = true;
            baseMs_ = nowMs;
            baseFrames_ = framesQueued;
        } else if (nowMs >= baseMs_ + kMeasureMs) {
            const double seconds = static_cast<double>(nowMs - baseMs_) / 1000.0;
            const double audio = static_cast<double>(framesQueued - baseFrames_) / kFramesPerSecond;
            measuredSlow_ = audio < kRealTimeFactor * seconds;
            baseMs_ = nowMs;
            baseFrames_ = framesQueued;
        }
        return live || neverAhead || measuredSlow_;
    }

private:
    uint64_t readingSinceMs_ = 0;
    bool measuring_ = false;
    bool measuredSlow_ = false;
    uint64_t baseMs_ = 0;
    int64_t baseFrames_ = 0;
};

} // namespace ondabar
