#pragma once

// RPLAudioPlayer: the streaming audio engine. Create one with `init` or `initWithOptions`, give
// it a delegate, and hand it URLs or data sources to play now or to queue. Bytes are read,
// parsed and decoded into a PCM ring buffer on the player's own playback thread; the output
// device's real-time thread drains the buffer through the output graph.
//
// Threads:
// - Public operations may be called from any thread.
// - Delegate events other than `logInfo` arrive on the main thread (the process-wide MainQueue,
//   which the program installs before creating a player). The item events and `unexpectedError`
//   are handed over by the playback thread, which waits until the handler returns, so handlers
//   should return promptly; they may call the player, including `dispose`.
// - `logInfo` arrives at once on whichever thread produced the line: the caller's or the playback
//   thread (the render thread logs nothing; what it observes is logged by the playback thread).
// - The player stays alive while its playback thread runs; call `dispose` to end it.

#include "datasources/RPLDataSource.h"
#include "engine/RPLAudioPlayerTypes.h"
#include "engine/RPLFrameFilter.h"
#include "engine/RPLPacketTap.h"
#include "engine/RPLQueueEntry.h"
#include "platform/audio/AudioTypes.h"
#include "platform/output/AudioGraph.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondabar {

namespace audio {
class AudioFileStream;
class AudioConverter;
} // namespace audio

class RunLoop;
class RPLAudioPlayer;

// The receiver of the player's events. The first five are required; the others are optional:
// a delegate that implements them also answers true from the matching `responds...` query.
class RPLAudioPlayerDelegate {
public:
    virtual ~RPLAudioPlayerDelegate() = default;

    // Main thread. The item became the playing item.
    virtual void didStartPlayingQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId) = 0;
    // Main thread. The item's data source reached its end (its frames may still be playing).
    virtual void didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer* player,
                                                         const RPLQueueItemId& queueItemId) = 0;
    // Main thread, posted without waiting: one event for each change of the public state, in the
    // order they were made, each with the state the change set and the one just before it. The
    // player may have changed again by the time the event runs (`state()` tells).
    virtual void stateChanged(RPLAudioPlayer* player, RPLAudioPlayerState state,
                              RPLAudioPlayerState previousState) = 0;
    // Main thread. The item stopped playing; `stopReason` says why, as the scheduling pass after
    // the item's end left the player: EndOfQueue after the last item, NotStopped when another
    // item followed or replaced it, StopRequested after `stop`. Progress and duration are in
    // seconds, as of the item's end.
    virtual void didFinishPlayingQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                             RPLAudioPlayerStopReason stopReason, double progress,
                                             double duration) = 0;
    // Main thread. The state is already `Error`.
    virtual void unexpectedError(RPLAudioPlayer* player, RPLAudioPlayerErrorCode errorCode) = 0;

    // Optional. Any thread, at once: one of the player's log lines.
    virtual bool respondsToLogInfo() const { return false; }
    virtual void logInfo(RPLAudioPlayer* player, const std::string& line) {
        (void)player;
        (void)line;
    }
    // Optional. Main thread. Items removed from the queues, in queue order.
    virtual bool respondsToDidCancelQueuedItems() const { return false; }
    virtual void didCancelQueuedItems(RPLAudioPlayer* player,
                                      const std::vector<RPLQueueItemId>& queuedItems) {
        (void)player;
        (void)queuedItems;
    }
    // Optional. Main thread, posted without waiting. The playing item's stream has a new title,
    // announced when the title's first frame is rendered. Only the latest title waits for the
    // main thread and announcements come at most four a second, so a stream that changes its
    // title all the time can neither grow a queue nor flood the receiver (a title that lasted
    // less than that may never be announced; the last one always is). Nothing is announced for
    // an item once it no longer plays.
    virtual bool respondsToStreamTitleChanged() const { return false; }
    virtual void streamTitleChanged(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                    const RPLStreamTitle& title) {
        (void)player;
        (void)queueItemId;
        (void)title;
    }
    // Optional. Main thread, queued like the item events, just before the `unexpectedError` of
    // the same failure. The player gave up on the item: why, in words, and whether playing it
    // again can help. Every error that concerns an item comes with one (not a failure of the
    // sound output).
    virtual bool respondsToDidFailQueueItemId() const { return false; }
    virtual void didFailQueueItemId(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                    const RPLQueueItemFailure& failure) {
        (void)player;
        (void)queueItemId;
        (void)failure;
    }
    // Optional. Main thread, posted without waiting. The connection of the playing item's source
    // changed: connecting, retrying (with the reason, the retry's number and its delay), waiting
    // for the network, receiving again. One event per change; while the main thread is busy only
    // the latest waits, so a source that keeps failing cannot queue up events.
    virtual bool respondsToConnectionStatusChanged() const { return false; }
    virtual void connectionStatusChanged(RPLAudioPlayer* player, const RPLQueueItemId& queueItemId,
                                         const RPLConnectionStatus& status) {
        (void)player;
        (void)queueItemId;
        (void)status;
    }
};

class RPLAudioPlayer : public RPLDataSourceDelegate, public std::enable_shared_from_this<RPLAudioPlayer> {
public:
    // Largest accepted bufferSizeInSeconds: larger values are clamped (one log line), so that the
    // ring buffer's byte size fits its 32-bit counters.
    static constexpr uint32_t kMaximumBufferSizeInSeconds = 3600;

    // A player with every option at its default.
    static std::shared_ptr<RPLAudioPlayer> init();
    // A player with `options` (zero fields replaced by their defaults). The output graph gets its
    // device from `deviceFactory`; empty means the default device (ONDABAR_AUDIO_OUTPUT, else the
    // sound server, else the null output). Returns once the playback thread runs.
    static std::shared_ptr<RPLAudioPlayer> initWithOptions(RPLAudioPlayerOptions options,
                                                           audio::OutputDeviceFactory deviceFactory = {});
    // The options with the defaults applied, as the player keeps them.
    static RPLAudioPlayerOptions effectiveOptions(RPLAudioPlayerOptions options);

    ~RPLAudioPlayer() override;
    RPLAudioPlayer(const RPLAudioPlayer&) = delete;
    RPLAudioPlayer& operator=(const RPLAudioPlayer&) = delete;

    // A new, unregistered and unopened data source for `url`: "file" gives a local file source,
    // "http"/"https" (any case) an HLS source when the path ends in ".m3u8", else (and with no
    // scheme) an auto-recovering HTTP source; null otherwise.
    static std::shared_ptr<RPLDataSource> dataSourceFromURL(const RPLURL& url);
    static std::shared_ptr<RPLDataSource> dataSourceFromURL(const RPLURL* url);

    // ---- Play now: clears the queues and replaces what plays ----
    void play(const std::string& urlText);
    void play(const std::string& urlText, RPLQueueItemId queueItemId);
    void playURL(const RPLURL& url);
    void playURL(const RPLURL& url, RPLQueueItemId queueItemId);
    void playDataSource(std::shared_ptr<RPLDataSource> dataSource);
    void playDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId);
    void setDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId);

    // ---- Queue for later ----
    void queue(const std::string& urlText);
    void queue(const std::string& urlText, RPLQueueItemId queueItemId);
    void queueURL(const RPLURL& url);
    void queueURL(const RPLURL& url, RPLQueueItemId queueItemId);
    void queueDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId);

    // ---- Control ----
    void pause();
    void resume();
    void stop();
    void dispose();
    void seekToTime(double seconds);
    void mute() { setMuted(true); }
    void unmute() { setMuted(false); }
    bool isMuted() const;
    void setMuted(bool value);
    RPLAudioPlayerDelegate* delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(RPLAudioPlayerDelegate* receiver) {
        delegate_.store(receiver, std::memory_order_release);
    }

    // ---- Queries ----
    RPLAudioPlayerState state() const;
    RPLAudioPlayerStopReason stopReason() const;
    const RPLAudioPlayerOptions& options() const;
    RPLAudioPlayerInternalState stateBeforePaused() const;
    RPLAudioPlayerInternalState internalState() const;
    double progress() const;
    double duration() const;
    // Frames of audio the player has handed to its output since it was made (the silence of
    // waits and underruns not counted); a count that only grows. Cheap, any thread: a caller
    // that wants to know whether audio is still being written compares two readings.
    uint64_t renderedFrameCount() const;
    RPLQueueItemId currentlyPlayingQueueItemId() const;
    std::vector<RPLQueueItemId> pendingQueue() const;
    uint64_t pendingQueueCount() const;
    RPLQueueItemId mostRecentlyQueuedStillPendingItem() const;

    // ---- Output graph ----
    float volume() const;
    void setVolume(float linearGain);
    void setGain(float gainDb, int32_t band);
    bool equalizerEnabled() const;
    // Stores the wish only; the chain follows at a later render cycle.
    void setEqualizerEnabled(bool enabled);

    // ---- Frame filters and metering ----
    RPLFrameFilterListRef frameFilters() const;
    // Inserts before each entry named `afterFilterWithName`, or first when it is empty.
    void addFrameFilterWithName(const std::string& name,
                                const std::optional<std::string>& afterFilterWithName,
                                FrameFilterCallback filter);
    // Same as addFrameFilterWithName(name, nullopt, filter): the new filter comes first.
    void appendFrameFilterWithName(const std::string& name, FrameFilterCallback filter);
    // Inserts after each entry named `afterFilterWithName`, or last when it is empty.
    void addFrameFilter(FrameFilterCallback filter, const std::string& name,
                        const std::optional<std::string>& afterFilterWithName);
    void removeFrameFilterWithName(const std::string& name);
    bool meteringEnabled() const;
    void setMeteringEnabled(bool enabled);
    float peakPowerInDecibelsForChannel(uint64_t channel) const;
    float averagePowerInDecibelsForChannel(uint64_t channel) const;

    // ---- The compressed audio read ----
    // `tap` (or none) hears of every stream the player reads from its next packets on: a tap set
    // while an item is being read is told that its stream began mid-way, with its last title.
    // The tap replaced hears nothing once this returns (a call to it running on the playback
    // thread finishes first). Any thread.
    void setPacketTap(std::shared_ptr<RPLPacketTap> tap);
    std::shared_ptr<RPLPacketTap> packetTap() const;

    // The output graph's device (tests and tools drive a manual device through it); null after
    // the audio resources were released.
    std::shared_ptr<audio::OutputDevice> outputDevice() const;

    // ---- RPLDataSourceDelegate (playback thread) ----
    void dataSourceDataAvailable(RPLDataSource* dataSource) override;
    void dataSourceErrorOccured(RPLDataSource* dataSource) override;
    void dataSourceEof(RPLDataSource* dataSource) override;
    void dataSourceMetadataChanged(RPLDataSource* dataSource, const RPLStreamMetadata& metadata) override;
    void dataSourceDiscontinuity(RPLDataSource* dataSource) override;
    void dataSourceConnectionStatusChanged(RPLDataSource* dataSource,
                                           const RPLConnectionStatus& status) override;

    // The render callback installed on the graph's first node, with the player as refCon: see
    // PlayerRenderer (engine/AudioPlayerRender.h) for its real-time contract. Always returns 0 and
    // always delivers `inNumberFrames` frames (data or silence).
    static audio::AudioStatus outputRenderCallback(void* refCon, audio::RenderFlags* ioActionFlags,
                                                   const audio::AudioTimeStamp* timeStamp, uint32_t busNumber,
                                                   uint32_t inNumberFrames, audio::AudioBufferList* ioData);
    double currentTimeInFrames() const { return 0.0; }

private:
    struct PrivateTag {};
    // An entry for an item handed to play or queue; `location` is how the item was given.
    static RPLQueueEntryRef makeEntry(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId,
                                      std::string location);

public:
    RPLAudioPlayer(PrivateTag, RPLAudioPlayerOptions options, audio::OutputDeviceFactory deviceFactory);

private:
    // The player's components and its own few fields (engine/AudioPlayerCore.h).
    struct Core;
    friend struct RPLAudioPlayerTestAccess;

    std::atomic<RPLAudioPlayerDelegate*> delegate_{nullptr};
    std::unique_ptr<Core> core_;
};

} // namespace ondabar
