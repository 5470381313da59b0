#pragma once

// The working fields and operations of RPLAudioPlayer, split by concern across the
// AudioPlayer*.cpp files:
//   AudioPlayer.cpp            construction, options, public operations, logging and errors
//   AudioPlayerQueues.cpp      clearQueue, requeueBufferingEntries, the pending views
//   AudioPlayerPlayback.cpp    playback thread, run loop, scheduling pass, state setter,
//                              main-thread hand-offs, pause/resume/stop/dispose, teardown
//   AudioPlayerTransitions.cpp reading/playing entry changes and the data-source events
//   AudioPlayerSeeking.cpp     seek requests and carrying them out
//   AudioPlayerDecoding.cpp    stream parser events, converter, decoding into the ring buffer
//   AudioPlayerRender.cpp      PCM ring buffer counters and the render callback
//   AudioPlayerGraph.cpp       output graph building, start/stop, volume, equalizer gains
//   AudioPlayerFilters.cpp     frame filter list and metering
//   AudioPlayerFactory.cpp     dataSourceFromURL
//
// Lock order: `playerMutex` first; spin locks (currentEntryReferencesLock, internalStateLock,
// seekLock, each entry's spinLock, pcmBufferSpinLock) are taken inside it or alone, held for a
// few loads and stores, never nested, never held while the mutex is requested. No thread waits
// for the main thread while holding `playerMutex`.

#include "engine/RPLAudioPlayer.h"
#include "platform/RunLoop.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioFileStream.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ondabar {

// A lock with an integer condition: wait until it has a value, then set another.
class ConditionLock {
public:
    void setCondition(int value) {
        {
            std::lock_guard guard(mutex_);
            condition_ = value;
        }
        changed_.notify_all();
    }
    // Waits until the condition is `value`, then sets it to `next`.
    void waitForCondition(int value, int next) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return condition_ == value; });
        condition_ = next;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int condition_ = 0;
};

struct RPLAudioPlayer::Internals {
    explicit Internals(RPLAudioPlayer& owner);
    ~Internals();

    RPLAudioPlayer& player;

    // ---- Playback thread, locks, state (AudioPlayerPlayback.cpp) ----
    std::vector<uint8_t> readBuffer; // playback thread only
    int32_t readBufferSize = 0;      // immutable after construction
    SpinLock internalStateLock;      // guards the change of internal and public state
    std::atomic<bool> deallocating{false};
    std::thread playbackThread;                     // creator / stopThread
    mutable std::mutex runLoopMutex;                // guards playbackThreadRunLoop
    std::shared_ptr<RunLoop> playbackThreadRunLoop; // guarded by runLoopMutex
    ConditionLock threadStartedLock;
    ConditionLock threadFinishedCondLock;
    mutable std::recursive_mutex playerMutex;
    std::condition_variable_any playerThreadReadyCondition; // used with playerMutex
    std::mutex mainThreadSyncCallMutex;
    std::condition_variable mainThreadSyncCallReadyCondition; // used with mainThreadSyncCallMutex
    std::atomic<bool> waiting{false};                         // written under playerMutex by the decoder
    std::atomic<bool> disposeWasRequested{false};             // plain flag, read without a lock

    // ---- Queues and current entries (AudioPlayerQueues.cpp) ----
    // Both references are replaced under playerMutex and currentEntryReferencesLock; other
    // threads read them under currentEntryReferencesLock alone.
    RPLQueueEntryRef currentlyPlayingEntry;
    RPLQueueEntryRef currentlyReadingEntry;
    RPLQueue<RPLQueueEntryRef> upcomingQueue;  // playerMutex
    RPLQueue<RPLQueueEntryRef> bufferingQueue; // playerMutex
    mutable SpinLock currentEntryReferencesLock;

    // ---- Seeking (AudioPlayerSeeking.cpp) ----
    int32_t seekVersion = 0;                    // seekLock
    mutable SpinLock seekLock;                  // guards the three request fields
    std::atomic<double> requestedSeekTime{0.0}; // seekLock for updates; read without it
    std::atomic<bool> seekToTimeWasRequested{false};

    // ---- Decoding (AudioPlayerDecoding.cpp), playback thread only ----
    std::unique_ptr<audio::AudioConverter> audioConverterRef;
    audio::AudioStreamBasicDescription audioConverterAudioStreamBasicDescription{};
    std::unique_ptr<audio::AudioFileStream> audioFileStream;
    // Decoded frames of `entry` still to drop before a time-based seek's target
    // (AudioPlayerStreamRestarts.cpp); playback thread only.
    struct {
        std::weak_ptr<RPLQueueEntry> entry;
        int64_t frames = 0;
    } framesToDropAfterSeek;

    // ---- PCM ring buffer (AudioPlayerRender.cpp) ----
    std::atomic<int32_t> waitingForDataAfterSeekFrameCount{0};
    uint32_t framesRequiredToStartPlaying = 0;                              // immutable
    uint32_t framesRequiredToPlayAfterRebuffering = 0;                      // immutable
    uint32_t framesRequiredBeforeWaitingForDataAfterSeekBecomesPlaying = 0; // immutable
    mutable SpinLock pcmBufferSpinLock;    // counters below, frameFilters, levels during a reset
    uint32_t pcmBufferTotalFrameCount = 0; // immutable after construction
    uint32_t pcmBufferFrameStartIndex = 0; // pcmBufferSpinLock
    uint32_t pcmBufferUsedFrameCount = 0;  // pcmBufferSpinLock
    uint32_t pcmBufferFrameSizeInBytes = 4;
    std::unique_ptr<uint8_t[]> pcmSampleMemory; // owned by pcmAudioBufferList's buffer
    audio::AudioBufferList pcmAudioBufferList{};
    audio::AudioBuffer* pcmAudioBuffer = nullptr;
#ifndef NDEBUG
    // Debug check of the ring buffer's roles: only the playback thread commits frames, and the
    // render callback never runs on it.
    std::atomic<std::thread::id> producerThread{};
#endif

    // ---- Output graph (AudioPlayerGraph.cpp) ----
    std::atomic<bool> equalizerOn{false};           // render thread and graph builders
    std::vector<audio::AudioNodeId> converterNodes; // changed by connectGraph (graph's callers)
    audio::OutputDeviceFactory deviceFactory;
    std::unique_ptr<audio::AudioGraph> audioGraphOwner;  // released by destroyAudioResources
    std::atomic<audio::AudioGraph*> audioGraph{nullptr}; // read by the render thread
    audio::AudioNodeId eqNode = 0;
    audio::AudioNodeId mixerNode = 0;
    audio::AudioNodeId outputNode = 0;
    audio::AudioUnit* eqUnit = nullptr;
    audio::AudioUnit* mixerUnit = nullptr;
    audio::AudioUnit* outputUnit = nullptr;
    uint32_t eqBandCount = 0;

    // ---- Frame filters and metering (AudioPlayerFilters.cpp) ----
    std::array<std::atomic<float>, 2> peakPowerDb{};
    std::array<std::atomic<float>, 2> averagePowerDb{};
    std::atomic<bool> meteringEnabled{false};
    RPLFrameFilterListRef frameFilters; // pcmBufferSpinLock

    // ---- Operations ----
    // Logging and errors.
    void logInfo(const std::string& line);
    void logInfo(const char* operation, const std::string& message);
    void unexpectedError(RPLAudioPlayerErrorCode errorCode);

    // Queues.
    void clearQueue();
    void requeueBufferingEntries();
    RPLQueueEntryRef playingEntry() const; // under currentEntryReferencesLock
    RPLQueueEntryRef readingEntry() const; // under currentEntryReferencesLock
    void setPlayingEntry(RPLQueueEntryRef entry);
    void setReadingEntry(RPLQueueEntryRef entry);

    // Playback thread.
    void createPlaybackThread();
    void startInternal();
    bool processRunloop();
    bool invokeOnPlaybackThread(std::function<void()> task);
    void wakeupPlaybackThread();
    void dispatchSyncOnMainThread(const std::function<void()>& task);
    void playbackThreadQueueMainThreadSyncBlock(std::function<void()> task);
    void setInternalState(RPLAudioPlayerInternalState newState,
                          bool (*condition)(RPLAudioPlayerInternalState) = nullptr);
    void pause();
    void resume();
    void stop();
    void stopThread();
    void dispose();
    void destroyAudioResources();
    std::shared_ptr<RunLoop> runLoop() const;

    // Transitions.
    void setCurrentlyReadingEntry(const RPLQueueEntryRef& entry, bool startPlaying, bool clearQueue = true);
    void processFinishPlayingIfAnyAndPlayingNext(const RPLQueueEntryRef& finished,
                                                 const RPLQueueEntryRef& next);
    void audioQueueFinishedPlaying(const RPLQueueEntryRef& entry);
    void queueDidFinishPlaying(const RPLQueueItemId& id, double progress, double duration);
    void closeAndDetach(const std::shared_ptr<RPLDataSource>& source, bool close);
    // The reading source's view of the PCM buffer (AudioPlayerStreamEvents.cpp).
    RPLPlaybackBufferProbe playbackBufferProbe();

    // Seeking.
    void seekToTime(double seconds);
    void processSeekToTime();

    // Stream restarts (AudioPlayerStreamRestarts.cpp): a seek on a source with its own timeline
    // (true when the source took it), the parse started afresh (player mutex held), and the
    // frames a fill produced less those before the seek target (returns the frames kept).
    bool seekByTime(const RPLQueueEntryRef& entry);
    void restartParsingLocked(RPLQueueEntry& entry);
    uint32_t dropFramesBeforeSeekTarget(const RPLQueueEntry& entry, uint8_t* memory, uint32_t end,
                                        uint32_t produced);

    // Decoding.
    static void fileStreamPropertyListener(void* clientData, audio::AudioFileStream* stream,
                                           uint32_t propertyId, uint32_t* ioFlags);
    static void fileStreamPacketsCallback(void* clientData, uint32_t numberBytes, uint32_t numberPackets,
                                          const void* data,
                                          const audio::AudioStreamPacketDescription* descriptions);
    void handlePropertyChangeForFileStream(audio::AudioFileStream* stream, uint32_t propertyId);
    void createAudioConverter(const audio::AudioStreamBasicDescription& sourceFormat);
    void destroyAudioConverter();
    void handleAudioPackets(const void* data, uint32_t numberBytes, uint32_t numberPackets,
                            const audio::AudioStreamPacketDescription* packetDescriptions);

    // Ring buffer and render.
    void setUpPcmBuffer(uint32_t bufferSizeInSeconds);
    void resetPcmBuffers();
    void render(uint32_t inNumberFrames, audio::AudioBufferList* ioData);

    // Graph.
    void createAudioGraph();
    void createEqUnit();
    void createMixerUnit();
    void createOutputUnit();
    audio::AudioNodeId createConverterNode(const audio::AudioStreamBasicDescription& sourceFormat,
                                           const audio::AudioStreamBasicDescription& destinationFormat);
    void connectNodes(audio::AudioNodeId sourceNode, audio::AudioNodeId destinationNode,
                      audio::AudioUnit* sourceUnit, audio::AudioUnit* destinationUnit);
    void setOutputCallbackForFirstNode(audio::AudioNodeId firstNode, audio::AudioUnit* firstUnit);
    void connectGraph();
    bool audioGraphIsRunning();
    bool startAudioGraph();
    void stopAudioUnitWithReason(RPLAudioPlayerStopReason reason);
    void setVolume(float v);
    void setGain(float gain, int32_t band);
    // Whether the chain the graph can build matches the wanted equalizer setting.
    bool equalizerSwitchPending() const;

    // Filters.
    void updateFrameFilters(const std::function<RPLFrameFilterList(const RPLFrameFilterList&)>& build,
                            bool nullWhenEmpty);
};

} // namespace ondabar
