// The playback thread: its run loop and scheduling pass, pause/resume/stop/dispose, clearing the
// queues, and the release of the audio resources.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"

#include <poll.h>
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

void RPLAudioPlayer::Core::createPlaybackThread() {
    auto self = player.shared_from_this();
    playbackThread = std::thread([self] { self->core_->startInternal(); });
    threadStartedLock.waitForCondition(1, 0);
}

void RPLAudioPlayer::Core::startInternal() {
    auto loop = std::make_shared<RunLoop>();
    {
        std::lock_guard guard(runLoopMutex);
        playbackThreadRunLoop = loop;
    }
    raisePlaybackThreadPriority();
    // What the render thread hands on wakes the loop; the pass that follows acts on it.
    if (wakeSignal.fd() >= 0)
        wakeSource = loop->addFdSource(wakeSignal.fd(), POLLIN, [this](FdSource&, short) {
            wakeSignal.take();
            std::lock_guard lock(playerMutex);
            drainRenderRecordsLocked();
        });
    threadStartedLock.setCondition(1);
    loop->addKeepAlivePort();

    while (processRunloop())
        loop->runOnce(std::chrono::seconds(10));

    // Thread end.
    disposeWasRequested.store(false);
    seek.clear();
    const auto reading = queues.readingEntry();
    const auto playing = queues.playingEntry();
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
        queues.setPlayingEntry(nullptr);
        queues.setReadingEntry(nullptr);
    }
    setInternalState(IS::Disposed);
    {
        std::lock_guard guard(runLoopMutex);
        playbackThreadRunLoop.reset();
    }
    destroyAudioResources();
    wakeSource.reset();
    loop->shutdown();
    threadFinishedCondLock.setCondition(1);
}

bool RPLAudioPlayer::Core::processRunloop() {
    std::lock_guard lock(playerMutex);
    if (disposeWasRequested.load())
        return false;
    PlayerQueues::Batch batch(queues);
    // What the render thread observed comes first: it happened before this pass.
    drainRenderRecordsLocked();
    const IS state = player.internalState();
    if (state == IS::Paused)
        return true;

    auto playing = queues.playingEntry();
    auto reading = queues.readingEntry();
    if (state != IS::PendingNext && reading && reading == playing && reading->failed.load() &&
        !queues.upcomingQueue().empty()) {
        // The playing item failed and an item has been queued after it since: it ends (with what
        // it had) and the queue goes on.
        endReadingEntryDataLocked(*reading);
        reading = nullptr;
    }
    if (state == IS::PendingNext) {
        auto entry = queues.dequeueUpcoming();
        setInternalState(IS::WaitingForData);
        setCurrentlyReadingEntryLocked(entry, true, true);
        resetPcmBuffers();
    } else if (seek.isPending() && playing && playing != reading) {
        // Seek restart: the playing item is read again from its start.
        playing->parsedHeader.store(false);
        playing->reset();
        if (reading) {
            if (auto source = reading->dataSource()) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
            }
        }
        if (options.flushQueueOnSeek) {
            setInternalState(IS::WaitingForDataAfterSeek);
            setCurrentlyReadingEntryLocked(playing, true, true);
        } else {
            queues.requeueBufferingEntries();
            setInternalState(IS::WaitingForDataAfterSeek);
            setCurrentlyReadingEntryLocked(playing, true, false);
        }
    } else if (!reading) {
        if (!queues.upcomingQueue().empty()) {
            auto entry = queues.dequeueUpcoming();
            const bool nothingPlaying = playing == nullptr;
            setInternalState(IS::WaitingForData);
            setCurrentlyReadingEntryLocked(entry, nothingPlaying, true);
        } else if (!playing && player.internalState() != IS::Stopped) {
            stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason::EndOfQueue);
        }
    }

    playing = queues.playingEntry();
    reading = queues.readingEntry();
    if (playing && playing->parsedHeader.load() && playing->calculatedBitRate() > 0) {
        const SeekRequest::Pending pending = seek.pending();
        if (pending.requested && reading == playing) {
            processSeekToTimeLocked();
            seek.completeIfUnchanged(pending.version);
        }
        return true;
    }
    if (!playing && seek.isPending())
        seek.clear();
    return true;
}

void RPLAudioPlayer::Core::pause() {
    std::lock_guard lock(playerMutex);
    const IS state = player.internalState();
    if (state == IS::Paused || !isRunningState(state))
        return;
    stateBeforePaused = state;
    setInternalState(IS::Paused);
    if (graph.hasAudioGraph() && graph.stop() != audio::kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    wakeupPlaybackThreadLocked();
}

void RPLAudioPlayer::Core::resume() {
    std::lock_guard lock(playerMutex);
    if (player.internalState() != IS::Paused)
        return;
    setInternalState(stateBeforePaused);
    if (seek.isPending())
        resetPcmBuffers();
    if (graph.hasAudioGraph() && graph.start() != audio::kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return;
    }
    wakeupPlaybackThreadLocked();
}

void RPLAudioPlayer::Core::stop() {
    {
        std::lock_guard lock(playerMutex);
        if (player.internalState() == IS::Stopped)
            return;
        stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason::StopRequested);
        resetPcmBuffers();
        auto self = player.shared_from_this();
        invokeOnPlaybackThread([self] {
            auto& core = *self->core_;
            std::lock_guard taskLock(core.playerMutex);
            PlayerQueues::Batch batch(core.queues);
            if (auto reading = core.queues.readingEntry())
                core.closeAndDetach(reading->dataSource(), true);
            if (auto playing = core.queues.playingEntry())
                core.processFinishPlayingIfAnyAndPlayingNextLocked(playing, nullptr);
            core.clearQueueLocked();
            core.queues.setPlayingEntry(nullptr);
            core.queues.setReadingEntry(nullptr);
            core.seek.clear();
        });
    }
    wakeupPlaybackThread();
}

void RPLAudioPlayer::Core::stopThread() {
    if (const auto loop = runLoop()) {
        auto self = player.shared_from_this();
        loop->perform([self] {
            self->core_->disposeWasRequested.store(true);
            if (auto* current = RunLoop::current())
                current->stop();
        });
        {
            std::lock_guard lock(playerMutex);
            disposeWasRequested.store(true);
            wakeSignal.raise();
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

void RPLAudioPlayer::Core::dispose() {
    stop();
    stopThread();
}

void RPLAudioPlayer::Core::clearQueueLocked() {
    auto* receiver = player.delegate();
    const bool reported = receiver && receiver->respondsToDidCancelQueuedItems();
    std::vector<RPLQueueItemId> items = queues.clear();
    if (!reported || items.empty())
        return;
    RPLAudioPlayer* self = &player;
    playbackThreadQueueMainThreadSyncBlock([self, items = std::move(items)] {
        auto* current = self->delegate();
        if (current && current->respondsToDidCancelQueuedItems())
            current->didCancelQueuedItems(self, items);
    });
}

void RPLAudioPlayer::Core::destroyAudioResources() {
    std::lock_guard lock(playerMutex);
    {
        PlayerQueues::Batch batch(queues);
        if (auto reading = queues.readingEntry()) {
            if (auto source = reading->dataSource()) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
            }
            queues.setReadingEntry(nullptr);
        }
        if (auto playing = queues.playingEntry()) {
            if (auto source = playing->dataSource()) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
            }
            queues.setPlayingEntry(nullptr);
        }
        stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason::ResourcesReleased);
        clearQueueLocked();
    }
    decoder.closeStream();
    decoder.destroyAudioConverter();
    // Waits for the render thread to leave the graph: no render cycle runs after this.
    graph.destroyAudioGraph();
    retirement.collectAll();
}

} // namespace ondabar
