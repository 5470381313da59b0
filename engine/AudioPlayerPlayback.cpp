// The playback thread: its run loop and scheduling pass, the internal state, the hand-offs to the
// playback and main threads, pause/resume/stop/dispose and the release of audio resources.

#include "engine/AudioPlayerInternals.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

namespace {

// Asks for the highest priority the system grants: real-time round robin when allowed, else the
// lowest nice value the process may set. Logs what was granted.
void raisePlaybackThreadPriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) {
        logf("RPLAudioPlayer playback thread runs with SCHED_RR priority %d", param.sched_priority);
        return;
    }
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    for (int nice = -20; nice <= 0; ++nice) {
        if (setpriority(PRIO_PROCESS, tid, nice) == 0) {
            logf("RPLAudioPlayer playback thread runs with nice %d (real-time scheduling not permitted)",
                 nice);
            return;
        }
    }
    logf("RPLAudioPlayer playback thread keeps its default priority");
}

} // namespace

std::shared_ptr<RunLoop> RPLAudioPlayer::Internals::runLoop() const {
    std::lock_guard guard(runLoopMutex);
    return playbackThreadRunLoop;
}

void RPLAudioPlayer::Internals::createPlaybackThread() {
    auto self = player.shared_from_this();
    playbackThread = std::thread([self] { self->internals_->startInternal(); });
    threadStartedLock.waitForCondition(1, 0);
}

void RPLAudioPlayer::Internals::startInternal() {
    auto loop = std::make_shared<RunLoop>();
    {
        std::lock_guard guard(runLoopMutex);
        playbackThreadRunLoop = loop;
    }
    raisePlaybackThreadPriority();
#ifndef NDEBUG
    producerThread.store(std::this_thread::get_id());
#endif
    threadStartedLock.setCondition(1);
    loop->addKeepAlivePort();

    while (processRunloop())
        loop->runOnce(std::chrono::seconds(10));

    // Thread end.
    disposeWasRequested.store(false);
    seekToTimeWasRequested.store(false);
    const auto reading = readingEntry();
    const auto playing = playingEntry();
    const auto readingSource = reading ? reading->dataSource() : nullptr;
    const auto playingSource = playing ? playing->dataSource() : nullptr;
    if (readingSource)
        readingSource->unregisterForEvents();
    if (playingSource)
        playingSource->unregisterForEvents();
    if (readingSource)
        readingSource->setDelegate(nullptr);
    if (playingSource)
        playingSource->setDelegate(nullptr);
    {
        std::lock_guard lock(playerMutex);
        std::lock_guard guard(currentEntryReferencesLock);
        currentlyPlayingEntry.reset();
        currentlyReadingEntry.reset();
    }
    setInternalState(IS::Disposed);
    {
        std::lock_guard guard(runLoopMutex);
        playbackThreadRunLoop.reset();
    }
    destroyAudioResources();
    loop->shutdown();
    threadFinishedCondLock.setCondition(1);
}

bool RPLAudioPlayer::Internals::processRunloop() {
    std::lock_guard lock(playerMutex);
    if (disposeWasRequested.load())
        return false;
    const IS state = player.internalState();
    if (state == IS::Paused)
        return true;

    auto playing = playingEntry();
    auto reading = readingEntry();
    if (state == IS::PendingNext) {
        auto entry = upcomingQueue.dequeue();
        upcomingQueueChanged();
        setInternalState(IS::WaitingForData);
        setCurrentlyReadingEntry(entry, true, true);
        resetPcmBuffers();
    } else if (seekToTimeWasRequested.load() && playing && playing != reading) {
        // Seek restart: the playing item is read again from its start.
        playing->parsedHeader.store(false);
        playing->reset();
        if (reading) {
            if (auto source = reading->dataSource()) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
            }
        }
        if (player.options_.flushQueueOnSeek) {
            setInternalState(IS::WaitingForDataAfterSeek);
            setCurrentlyReadingEntry(playing, true, true);
        } else {
            requeueBufferingEntries();
            setInternalState(IS::WaitingForDataAfterSeek);
            setCurrentlyReadingEntry(playing, true, false);
        }
    } else if (!reading) {
        if (!upcomingQueue.empty()) {
            auto entry = upcomingQueue.dequeue();
            upcomingQueueChanged();
            const bool nothingPlaying = playing == nullptr;
            setInternalState(IS::WaitingForData);
            setCurrentlyReadingEntry(entry, nothingPlaying, true);
        } else if (!playing && player.internalState() != IS::Stopped) {
            stopAudioUnitWithReason(RPLAudioPlayerStopReason::EndOfQueue);
        }
    }

    playing = playingEntry();
    reading = readingEntry();
    if (playing && playing->parsedHeader.load() && playing->calculatedBitRate() > 0) {
        int32_t version;
        bool requested;
        {
            std::lock_guard guard(seekLock);
            version = seekVersion;
            requested = seekToTimeWasRequested.load();
        }
        if (requested && reading == playing) {
            processSeekToTime();
            std::lock_guard guard(seekLock);
            if (seekVersion == version)
                seekToTimeWasRequested.store(false);
        }
        return true;
    }
    if (!playing && seekToTimeWasRequested.load())
        seekToTimeWasRequested.store(false);
    return true;
}

bool RPLAudioPlayer::Internals::invokeOnPlaybackThread(std::function<void()> task) {
    const auto loop = runLoop();
    if (!loop)
        return false;
    loop->perform(std::move(task));
    return true;
}

void RPLAudioPlayer::Internals::wakeupPlaybackThread() {
    auto self = player.shared_from_this();
    invokeOnPlaybackThread([self] { self->internals_->processRunloop(); });
    std::lock_guard lock(playerMutex);
    if (waiting.load())
        playerThreadReadyCondition.notify_all();
}

void RPLAudioPlayer::Internals::dispatchSyncOnMainThread(const std::function<void()>& task) {
    if (disposeWasRequested.load())
        return;
    if (!mainQueue()) {
        logf("RPLAudioPlayer has no main queue; an event is dropped");
        return;
    }
    auto done = std::make_shared<bool>(false); // guarded by mainThreadSyncCallMutex
    auto self = player.shared_from_this();
    postToMainThread([self, done, task] {
        auto& in = *self->internals_;
        if (!in.disposeWasRequested.load())
            task();
        {
            std::lock_guard guard(in.mainThreadSyncCallMutex);
            *done = true;
        }
        in.mainThreadSyncCallReadyCondition.notify_all();
    });
    std::unique_lock lock(mainThreadSyncCallMutex);
    mainThreadSyncCallReadyCondition.wait(lock, [&] { return disposeWasRequested.load() || *done; });
}

void RPLAudioPlayer::Internals::playbackThreadQueueMainThreadSyncBlock(std::function<void()> task) {
    std::weak_ptr<RPLAudioPlayer> weak = player.weak_from_this();
    auto self = weak.lock();
    if (!self)
        return;
    invokeOnPlaybackThread([self, task = std::move(task)] {
        auto& in = *self->internals_;
        if (!in.disposeWasRequested.load())
            in.dispatchSyncOnMainThread(task);
    });
}

void RPLAudioPlayer::Internals::setInternalState(IS newState, bool (*condition)(IS)) {
    const RPLStateMapping mapped = mapInternalState(newState);
    if (mapped.stopReason)
        player.stopReason_.store(*mapped.stopReason);
    RPLAudioPlayerState previous;
    {
        std::lock_guard guard(internalStateLock);
        waitingForDataAfterSeekFrameCount.store(0);
        const IS current = player.internalState_.load();
        if (current == newState)
            return;
        if (condition && !condition(current))
            return;
        player.internalState_.store(newState);
        previous = player.state_.load();
        if (mapped.state == previous || deallocating.load())
            return;
        player.state_.store(mapped.state);
    }
    auto self = player.weak_from_this().lock();
    if (!self)
        return;
    postToMainThread([self, previous] {
        if (auto* receiver = self->delegate())
            receiver->stateChanged(self.get(), self->state(), previous);
    });
}

void RPLAudioPlayer::Internals::pause() {
    std::lock_guard lock(playerMutex);
    const IS state = player.internalState();
    if (state == IS::Paused || !isRunningState(state))
        return;
    player.stateBeforePaused_ = state;
    setInternalState(IS::Paused);
    if (auto* graph = audioGraph.load()) {
        if (graph->stop() != audio::kAudioOK) {
            unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
            return;
        }
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Internals::resume() {
    std::lock_guard lock(playerMutex);
    if (player.internalState() != IS::Paused)
        return;
    setInternalState(player.stateBeforePaused_);
    if (seekToTimeWasRequested.load())
        resetPcmBuffers();
    if (auto* graph = audioGraph.load()) {
        if (graph->start() != audio::kAudioOK) {
            unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
            return;
        }
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Internals::stop() {
    {
        std::lock_guard lock(playerMutex);
        if (player.internalState() == IS::Stopped)
            return;
        stopAudioUnitWithReason(RPLAudioPlayerStopReason::StopRequested);
        resetPcmBuffers();
        auto self = player.shared_from_this();
        invokeOnPlaybackThread([self] {
            auto& in = *self->internals_;
            std::lock_guard taskLock(in.playerMutex);
            if (auto reading = in.readingEntry())
                in.closeAndDetach(reading->dataSource(), true);
            if (auto playing = in.playingEntry())
                in.processFinishPlayingIfAnyAndPlayingNext(playing, nullptr);
            in.clearQueue();
            {
                std::lock_guard guard(in.currentEntryReferencesLock);
                in.currentlyPlayingEntry.reset();
                in.currentlyReadingEntry.reset();
            }
            in.seekToTimeWasRequested.store(false);
        });
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Internals::stopThread() {
    if (const auto loop = runLoop()) {
        auto self = player.shared_from_this();
        loop->perform([self] {
            self->internals_->disposeWasRequested.store(true);
            if (auto* current = RunLoop::current())
                current->stop();
        });
        {
            std::lock_guard lock(playerMutex);
            disposeWasRequested.store(true);
            playerThreadReadyCondition.notify_all();
        }
        {
            std::lock_guard guard(mainThreadSyncCallMutex);
            disposeWasRequested.store(true);
        }
        mainThreadSyncCallReadyCondition.notify_all();
        threadFinishedCondLock.waitForCondition(1, 0);
    }
    destroyAudioResources();
    if (playbackThread.joinable()) {
        if (playbackThread.get_id() == std::this_thread::get_id())
            playbackThread.detach();
        else
            playbackThread.join();
    }
    std::lock_guard guard(runLoopMutex);
    playbackThreadRunLoop.reset();
}

void RPLAudioPlayer::Internals::dispose() {
    stop();
    stopThread();
}

void RPLAudioPlayer::Internals::destroyAudioResources() {
    if (auto reading = readingEntry()) {
        if (auto source = reading->dataSource()) {
            source->setDelegate(nullptr);
            source->unregisterForEvents();
        }
        setReadingEntry(nullptr);
    }
    if (auto playing = playingEntry()) {
        if (auto source = playing->dataSource()) {
            source->setDelegate(nullptr);
            source->unregisterForEvents();
        }
        setPlayingEntry(nullptr);
    }
    stopAudioUnitWithReason(RPLAudioPlayerStopReason::ResourcesReleased);
    clearQueue();
    audioFileStream.reset();
    audioConverterRef.reset();
    if (audioGraphOwner) {
        // The render thread may still be inside the graph: the pointer it reads goes first, then
        // the graph waits for it to leave.
        audioGraph.store(nullptr);
        eqUnit = nullptr;
        mixerUnit = nullptr;
        outputUnit = nullptr;
        audioGraphOwner->uninitialize();
        audioGraphOwner->close();
        audioGraphOwner.reset();
        outputDeviceRef.reset();
    }
}

} // namespace ondabar
