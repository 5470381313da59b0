#pragma once

#include "engine/RPLAudioPlayer.h"
#include "recording/StreamRecorder.h"
#include "tools/PlayOptions.h"
#include "tools/Terminal.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondabar {
class RunLoop;
}

namespace ondabar::play {

enum ExitStatus : int {
    kExitPlayedToEnd = 0,
    kExitUsage = 2,
    kExitGaveUp = 3,
    kExitPlayerError = 4, // an item failed (whatever else happened)
    kExitQuit = 5,        // the user quit with q before the queue's end
};

// Drives one player through the command line's queue on the main thread: starts the first
// item, queues the others once it plays, applies the seek, watches for progress, prints events
// and the progress line, and decides the exit status. Every method runs on the main thread (the
// loop given at construction).
class PlayController final : public RPLAudioPlayerDelegate {
public:
    PlayController(PlayOptions options, std::shared_ptr<RunLoop> mainLoop);
    ~PlayController() override;

    // Creates the player and starts the queue.
    bool start();
    // Turns a key into a command.
    void handleKey(Key key);
    // Called a few times a second: the progress line and the give-up check.
    void tick();
    // Ends the run with `status` (the first status given wins).
    void finish(int status);
    std::optional<int> exitStatus() const { return exitStatus_; }
    // Disposes of the player; safe to call twice.
    void shutdown();

    void didStartPlayingQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId) override;
    void didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer* player,
                                                 const RPLQueueItemId& queueItemId) override;
    void stateChanged(RPLAudioPlayer* player, RPLAudioPlayerState state,
                      RPLAudioPlayerState previousState) override;
    void didFinishPlayingQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                     RPLAudioPlayerStopReason stopReason, double progress,
                                     double duration) override;
    void unexpectedError(RPLAudioPlayer* player, RPLAudioPlayerErrorCode errorCode) override;
    bool respondsToDidCancelQueuedItems() const override { return true; }
    void didCancelQueuedItems(RPLAudioPlayer* player,
                              const std::vector<RPLQueueItemId>& queuedItems) override;
    bool respondsToStreamTitleChanged() const override { return true; }
    void streamTitleChanged(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                            const RPLStreamTitle& title) override;
    bool respondsToDidFailQueueItemId() const override { return true; }
    void didFailQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                            const RPLQueueItemFailure& failure) override;
    bool respondsToConnectionStatusChanged() const override { return true; }
    void connectionStatusChanged(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                 const RPLConnectionStatus& status) override;

private:
    void playFrom(size_t index);
    // The index of the item `id` names: the playing one when it matches, else the first match
    // from the start of the current run; the item count when none does.
    size_t indexOf(const RPLQueueItemId& id) const;
    // Starts the recording of --record; false (with the reason printed) when its folder cannot be
    // used.
    bool startRecording();
    void stopRecording();
    void showRecordingReports();
    void stepVolume(float step);
    void finishIfPlayedToEnd();
    // One event line on standard output (with --events jsonl).
    void emit(const nlohmann::ordered_json& event);
    void drawProgressLine();
    void clearProgressLine();

    PlayOptions options_;
    std::shared_ptr<RunLoop> mainLoop_;
    std::shared_ptr<RPLAudioPlayer> player_;
    std::shared_ptr<recording::StreamRecorder> recorder_;
    std::mutex recordingReportsMutex_;
    std::vector<nlohmann::ordered_json> recordingReports_; // guarded by recordingReportsMutex_
    bool showProgress_ = false;
    bool progressLineShown_ = false;

    size_t startIndex_ = 0;   // index of the item `play` was last called with
    bool restQueued_ = true;  // the items after startIndex_ are queued
    size_t playingIndex_ = 0; // index of the item that plays now
    bool seekApplied_ = false;
    bool stoppedAtEndOfQueue_ = false;
    bool lastItemFinished_ = false;
    bool anyItemFailed_ = false;    // the exit status is then 4, whatever follows
    bool failureAnnounced_ = false; // a didFail event came; the unexpectedError after it is its own
    bool lastItemFailed_ = false;   // ... and it was the queue's last item
    std::optional<int> exitStatus_;

    std::string streamTitle_;         // the playing live stream's title, shown in the progress line
    uint64_t meterFrames_ = 0;        // audio frames rendered when the level was last shown
    std::string lastRetryReason_;     // why the playing item's source last retried, for the give-up line
    uint64_t lastRenderedFrames_ = 0; // the player's rendered frame count at the last tick
    double lastAudioSeenSeconds_ = 0; // monotonic seconds when audio was last seen being written
    double startedSeconds_ = 0;
    double lastMeterLineSeconds_ = 0;
};

} // namespace ondabar::play
