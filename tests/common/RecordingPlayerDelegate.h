#pragma once

// The tests' one recording delegate of a player: every event as a text line in an EventLog, with
// the thread it arrived on, and the few details a line leaves out. The lines:
//   "start ID", "buffered ID", "state S P" (the state the change set, the one before),
//   "finish ID R" (the stop reason), "error C", "failed ID ITEM C final|transient REASON",
//   "connection ID STATE ATTEMPT REASON", "cancel ID,ID", "title ID TITLE".
// Any thread.

#include "engine/RPLAudioPlayer.h"
#include "tests/common/PlayerEvents.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace ondabar::testing {

class RecordingPlayerDelegate : public RPLAudioPlayerDelegate, public EventLog {
public:
    explicit RecordingPlayerDelegate(std::chrono::milliseconds defaultTimeout = std::chrono::seconds(10))
        : EventLog(defaultTimeout) {}

    void didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& id) override {
        add("start " + id.description());
    }
    void didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& id) override {
        add("buffered " + id.description());
    }
    void stateChanged(RPLAudioPlayer*, RPLAudioPlayerState state, RPLAudioPlayerState previous) override {
        add("state " + std::to_string(static_cast<int>(state)) + " " +
            std::to_string(static_cast<int>(previous)));
    }
    void didFinishPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& id,
                                     RPLAudioPlayerStopReason reason, double progress,
                                     double duration) override {
        {
            std::lock_guard lock(detailMutex_);
            lastProgress_ = progress;
            lastDuration_ = duration;
        }
        add("finish " + id.description() + " " + std::to_string(static_cast<int>(reason)));
    }
    void unexpectedError(RPLAudioPlayer*, RPLAudioPlayerErrorCode code) override {
        add("error " + std::to_string(static_cast<int>(code)));
    }
    bool respondsToLogInfo() const override { return true; }
    void logInfo(RPLAudioPlayer*, const std::string& line) override {
        std::lock_guard lock(detailMutex_);
        logLines_.push_back(line);
    }
    bool respondsToDidFailQueueItemId() const override { return true; }
    void didFailQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& id,
                            const RPLQueueItemFailure& f) override {
        add("failed " + id.description() + " " + f.item + " " +
            std::to_string(static_cast<int>(f.errorCode)) + (f.isFinal ? " final " : " transient ") +
            f.reason);
    }
    bool respondsToConnectionStatusChanged() const override { return true; }
    void connectionStatusChanged(RPLAudioPlayer*, const RPLQueueItemId& id,
                                 const RPLConnectionStatus& s) override {
        add("connection " + id.description() + " " + std::to_string(static_cast<int>(s.state)) + " " +
            std::to_string(s.attempt) + " " + s.reason);
    }
    bool respondsToDidCancelQueuedItems() const override { return true; }
    void didCancelQueuedItems(RPLAudioPlayer*, const std::vector<RPLQueueItemId>& items) override {
        std::string text = "cancel ";
        for (size_t i = 0; i < items.size(); ++i)
            text += (i ? "," : "") + items[i].description();
        add(text);
    }
    bool respondsToStreamTitleChanged() const override { return true; }
    void streamTitleChanged(RPLAudioPlayer*, const RPLQueueItemId& id, const RPLStreamTitle& title) override {
        {
            std::lock_guard lock(detailMutex_);
            titles_.push_back(title);
        }
        add("title " + id.description() + " " + title.title);
    }

    // Events that are not state changes.
    std::vector<std::string> itemEvents() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.rfind("state ", 0) != 0)
                out.push_back(e);
        return out;
    }
    // The player's log lines (logInfo), in order.
    std::vector<std::string> logs() const {
        std::lock_guard lock(detailMutex_);
        return logLines_;
    }
    // The titles announced, with their positions, in order.
    std::vector<RPLStreamTitle> titles() const {
        std::lock_guard lock(detailMutex_);
        return titles_;
    }
    // Progress and duration of the last finish event, in seconds.
    double lastProgress() const {
        std::lock_guard lock(detailMutex_);
        return lastProgress_;
    }
    double lastDuration() const {
        std::lock_guard lock(detailMutex_);
        return lastDuration_;
    }

private:
    mutable std::mutex detailMutex_; // guards the fields below
    double lastProgress_ = 0;
    double lastDuration_ = 0;
    std::vector<std::string> logLines_;
    std::vector<RPLStreamTitle> titles_;
};

} // namespace ondabar::testing
