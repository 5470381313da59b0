#pragma once

// What RPLAudioPlayer is made of: its components, each with its own type and thread contract
// (see their headers), and the few fields that remain the player's own, grouped by what guards
// them. The operations are implemented by concern:
//   AudioPlayer.cpp             construction, options, public operations, queries, logging, errors
//   AudioPlayerPlayback.cpp     the playback thread, its scheduling pass, pause/resume/stop/dispose,
//                               the release of the audio resources
//   AudioPlayerHandOffs.cpp     tasks for the playback thread, events for the main thread, wake-ups
//   AudioPlayerTransitions.cpp  reading and playing entries, item events, items that play nothing
//   AudioPlayerSourceEvents.cpp the data-source events (data, errors, the end, titles,
//                               discontinuities) and the reading source's buffer probe
//   AudioPlayerTitles.cpp       stream titles: placed where their bytes are decoded, announced
//                               when their first frame has played
//   AudioPlayerSeeking.cpp      seek requests and carrying them out, by bytes or by time
//   AudioPlayerDecoding.cpp     the decoder's client: stream properties into the entry, room in
//                               the PCM buffer (waiting for it), the frames committed, the parse
//                               started afresh
//   AudioPlayerRender.cpp       the render callback (PlayerRenderer)
//   AudioPlayerRenderRecords.cpp the playback thread's side of what the render thread hands on
//   AudioPlayerGraph.cpp        starting and stopping the output with the player's state
//   AudioPlayerFilters.cpp      the frame filter operations
//   AudioPlayerFactory.cpp      dataSourceFromURL
//
// Lock order: `playerMutex` first; the spin locks (the state machine's, the seek request's, the
// queues' current-entry lock, each entry's, the filter list's) inside it or alone, each held for
// a few loads and stores, never nested, never held while the mutex is requested. No thread waits
// for the main thread while holding `playerMutex`. The render thread takes only the entries' spin
// locks.

#include "engine/AudioPlayerRender.h"
#include "engine/FrameFilterChain.h"
#include "engine/MainThreadBridge.h"
#include "engine/OutputGraphController.h"
#include "engine/PacketDecoder.h"
#include "engine/PacketTapRelay.h"
#include "engine/PcmRingBuffer.h"
#include "engine/PlaybackThread.h"
#include "engine/PlayerQueues.h"
#include "engine/PlayerStateMachine.h"
#include "engine/RPLAudioPlayer.h"
#include "engine/RealTimeSourceJudge.h"
#include "engine/RenderRecords.h"
#include "engine/SeekRequest.h"
#include "engine/StreamTitles.h"
#include "engine/WakeSignal.h"
#include "platform/RunLoop.h"
#include "platform/realtime/RenderRetirement.h"
#include "platform/realtime/RenderThreadCheck.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ondabar {

struct RPLAudioPlayer::Core final : PacketDecoderClient, PlaybackThread::Client {
    Core(RPLAudioPlayer& owner, const RPLAudioPlayerOptions& effectiveOptions,
         const RPLAudioPlayerOptions& givenOptions, audio::OutputDeviceFactory deviceFactory);
    ~Core();

    RPLAudioPlayer& player;

    // ---- Immutable after construction ----
    const RPLAudioPlayerOptions options; // with the defaults applied

    // ---- Components (each guards its own fields) ----
    realtime::RenderRetirement retirement; // before everything the render thread reads through it
    PlayerStateMachine stateMachine;
    PcmRingBuffer pcmBuffer;
    PlayerQueues queues;
    SeekRequest seek;
    FrameFilterChain filters;
    OutputGraphController graph;
    PlayerRenderRecords renderRecords;
    WakeSignal wakeSignal;
    PlayerRenderer renderer;
    PacketTapRelay packetTap;        // the compressed audio read, for a recorder
    StreamTitleMailbox titleMailbox; // its own mutex
    PlaybackThread thread;           // with the decoder and its read buffer
    MainThreadBridge mainThread;

    // ---- Under playerMutex ----
    // Guards the queues, the current entries as a whole, the scheduling pass, the transitions, seek
    // processing, pause/resume/stop, the decoder's wait for room, the render records' drain.
    mutable std::mutex playerMutex;
    RPLAudioPlayerInternalState stateBeforePaused = RPLAudioPlayerInternalState::Initialised;

    // ---- Playback thread only ----
    RealTimeSourceJudge realTimeJudge; // of the reading entry's source
    // Titles the reading source announced for bytes not yet parsed, in position order (a few:
    // they are placed by the read that hands out their bytes).
    std::vector<RPLStreamMetadata> sourceTitles;

    // ---- Main-thread hand-offs ----
    // The connection status waiting for the main thread: at most one post is in flight and it
    // delivers the latest status, so a source that keeps changing cannot queue up events.
    struct ConnectionStatusHandOff {
        std::mutex mutex; // guards the fields below
        std::optional<std::pair<RPLQueueItemId, RPLConnectionStatus>> pending;
        std::optional<std::pair<RPLQueueItemId, RPLConnectionStatus>> delivered;
        bool posted = false;
    } connectionStatusHandOff;
    // Playback thread: the last connection status of the reading entry's source, announced when
    // that entry becomes the playing one.
    std::optional<RPLConnectionStatus> readingSourceStatus;

    // ---- Atomic ----
    std::atomic<bool> muted{false};
    std::atomic<bool> waiting{false}; // the decoder waits for room; written under playerMutex
    // Monotonic ms when the decoder last stopped waiting for room: until then the reading source
    // was not read because the PCM buffer was full (its buffer probe tells it).
    std::atomic<uint64_t> roomWaitEndedMs{0};

    // ---- Logging and errors (AudioPlayer.cpp) ----
    void logInfo(const std::string& line);
    void logInfo(const char* operation, const std::string& message);
    void unexpectedError(RPLAudioPlayerErrorCode errorCode);
    // The player gives up on `entry`: one log line naming the item and the reason, the state
    // `Error`, then `didFailQueueItemId` and `unexpectedError` queued for the main thread.
    void itemFailed(RPLQueueEntry& entry, RPLAudioPlayerErrorCode errorCode, std::string reason,
                    bool isFinal);
    void itemFailed(RPLQueueEntry& entry, RPLQueueItemFailure failure);
    void queueUnexpectedErrorEvent(RPLAudioPlayerErrorCode errorCode);
    // Replaces the queues with `entry` (play), or adds it after them (queue).
    void playEntry(RPLQueueEntryRef entry);
    void queueEntry(RPLQueueEntryRef entry);

    // ---- Playback thread and scheduling (AudioPlayerPlayback.cpp) ----
    // Disposal has begun: the scheduling pass ends the thread, hand-offs are dropped.
    bool disposeWasRequested() const { return thread.stopRequested(); }
    bool processRunloop();
    // PlaybackThread::Client.
    bool schedulingPass() override { return processRunloop(); }
    void wakeSignalRaised() override;
    void threadEnding() override;
    void threadEnded() override;
    void setInternalState(RPLAudioPlayerInternalState newState,
                          bool (*condition)(RPLAudioPlayerInternalState) = nullptr) {
        stateMachine.setInternalState(newState, condition);
    }
    void pause();
    void resume();
    void stop();
    void stopThread();
    void dispose();
    void destroyAudioResources();
    void clearQueueLocked();

    // ---- Hand-offs (AudioPlayerHandOffs.cpp) ----
    bool invokeOnPlaybackThread(std::function<void()> task);
    // Queues a scheduling pass and releases a decoder waiting for room.
    void wakeupPlaybackThread();
    void wakeupPlaybackThreadLocked();
    void dispatchSyncOnMainThread(const std::function<void()>& task);
    void playbackThreadQueueMainThreadSyncBlock(std::function<void()> task);
    void announceStateChange(RPLAudioPlayerState state, RPLAudioPlayerState previousState);
    // Posts the playing item's connection status to the main thread (coalesced, see above).
    void announceConnectionStatus(const RPLQueueItemId& id, const RPLConnectionStatus& status);

    // ---- Transitions (AudioPlayerTransitions.cpp) ----
    void setCurrentlyReadingEntryLocked(const RPLQueueEntryRef& entry, bool startPlaying,
                                        bool clearQueue = true);
    void processFinishPlayingIfAnyAndPlayingNextLocked(const RPLQueueEntryRef& finished,
                                                       const RPLQueueEntryRef& next);
    void audioQueueFinishedPlayingLocked(const RPLQueueEntryRef& entry);
    void queueDidFinishPlaying(const RPLQueueItemId& id, double progress, double duration);
    void closeAndDetach(const std::shared_ptr<RPLDataSource>& source, bool close);
    // Reports the error for `entry` when it can play nothing, and answers whether it did:
    // `DataSourceError` when it has no data source (no source reads its URL's scheme);
    // `StreamParseFailed` when its data has ended (`dataEnded`, or its total frame count is
    // fixed) before the stream parser found any audio format (an empty file, text, an HTML
    // page). Items that found a format and then ended keep the ordinary end. One log line.
    // Playback thread, under playerMutex (the format fields are written under it).
    bool reportIfPlaysNothingLocked(RPLQueueEntry& entry, bool dataEnded = false);
    // The reading entry's data has ended (its source finished, or failed): its frame count is
    // fixed, its source closed, and nothing is read for it any more. Under playerMutex.
    void endReadingEntryDataLocked(RPLQueueEntry& entry);

    // ---- Data-source events (AudioPlayerSourceEvents.cpp) ----
    // What the reading source asks for the PCM buffer's level (its own thread, cheap, lock-free).
    RPLPlaybackBufferProbe playbackBufferProbe();

    // ---- Stream titles (AudioPlayerTitles.cpp) ----
    // A title the reading source announced for its byte at `title.position`; kept until the read
    // that hands that byte out. Playback thread.
    void sourceTitleAnnounced(const RPLStreamMetadata& title);
    // PlaybackThread::Client: parses the `count` bytes the reading source handed out from
    // `readStart` on, in pieces split where its titles begin: each title is placed after the
    // bytes before it have been decoded. Answers the first parse failure. Playback thread.
    audio::AudioStatus parseRead(int64_t readStart, const uint8_t* bytes, uint32_t count) override;
    // A title that begins with the next frame the reading entry decodes (or, with
    // `afterTheNextPacket`, with the frame after the next packet's, for formats whose packets
    // all hold the same number of frames). Playback thread.
    void titleDecoded(std::string_view rawTitle, bool afterTheNextPacket = false);
    // The render thread has played the first frame of a title of `entry`: the latest title due
    // goes to the main thread. Playback thread, under playerMutex.
    void announceDueTitle(RPLQueueEntry& entry);
    // Posts the main thread's delivery of the title waiting in `titleMailbox`.
    void postTitleDelivery();

    // ---- Seeking (AudioPlayerSeeking.cpp) ----
    void seekToTime(double seconds);
    // The playing item's duration, as RPLAudioPlayer::duration.
    double durationLocked() const;
    // Carries out the pending request on the reading entry; true when its source was repositioned.
    bool processSeekToTimeLocked();
    // The reading entry's data has ended while a seek of it is pending: every byte arrived before
    // a scheduling pass could carry the seek out (a small file, or one whose index follows its
    // data). The seek is carried out now, and true answered: the end is no end. When it cannot
    // be carried out the request is dropped, so the pass does not read the item from its start
    // again, and again. Playback thread.
    bool seekInsteadOfEnding(const RPLQueueEntryRef& entry);
    bool seekPendingWithBitRate() const;
    // A seek of a source with a timeline of its own (durationSeconds > 0, an HLS playlist): the
    // source repositions by time, the parse restarts, and the decoded audio before the target
    // is dropped. Nothing for other sources (the seek goes by bytes); otherwise whether the
    // source repositioned (false: it could not, and the request is dropped).
    std::optional<bool> seekByTimeLocked(const RPLQueueEntryRef& entry);

    // ---- Render records (AudioPlayerRenderRecords.cpp) ----
    // Applies what the render thread handed on, then releases what no render cycle uses. Under
    // playerMutex; the playback thread (or any thread once it has ended).
    void drainRenderRecordsLocked();

    // ---- Output (AudioPlayerGraph.cpp) ----
    bool startAudioGraphLocked();
    void stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason reason);
    void resetPcmBuffers();
    // Tells an offline output that there may be audio to render again.
    void notifyOutputOfAudio();

    // ---- Decoding: the PacketDecoderClient (AudioPlayerDecoding.cpp) ----
    void audioDataByteCountReported(uint64_t byteCount) override;
    void dataOffsetReported(int64_t offset) override;
    void dataFormatReported(const audio::AudioStreamBasicDescription& format,
                            uint32_t packetBufferSize) override;
    void formatListItemChosen(const audio::AudioStreamBasicDescription& format) override;
    void packetTableInfoReported(const audio::StreamPacketTableInfo& info) override;
    void packetsReported(uint32_t numberBytes, uint32_t numberPackets, const void* data,
                         const audio::AudioStreamPacketDescription* descriptions) override;
    bool acceptsPackets() override;
    void packetsAccepted(uint32_t numberPackets,
                         const audio::AudioStreamPacketDescription* descriptions) override;
    bool reserveFrames(PcmRegion& room) override;
    void commitFrames(uint32_t frames) override;
    void converterFailed(audio::AudioStatus status) override;
    void conversionFailed(audio::AudioStatus status) override;
    // Why the stream parser stopped, in words (its parser, reason and byte offset).
    std::string parseFailureReason();
    void streamTitleReported(std::string_view title) override { titleDecoded(title); }
    // The next bytes open a new parser; its format and data offset are taken as an entry's first
    // ones are, and the converter is reset or rebuilt for that format. Under playerMutex, outside
    // a parse.
    void restartParsingLocked(RPLQueueEntry& entry);
};

} // namespace ondabar
