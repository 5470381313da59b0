// The playback thread's side of what the render thread hands on (RenderRecord): the state
// changes it observed, the ends of items, the titles whose first frame played, the equalizer
// switch; then the release of what the render thread no longer reads.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"

namespace ondabar {

void RPLAudioPlayer::Core::drainRenderRecordsLocked() {
    PlayerQueues::Batch batch(queues);
    RenderRecord record;
    while (renderRecords.pop(record)) {
        switch (record.kind) {
        case RenderRecord::Kind::StateObserved:
            stateMachine.applyObservedState(record.state, record.stateGeneration);
            break;
        case RenderRecord::Kind::ItemEnded:
            // An item replaced meanwhile (play, stop, a seek restart) has been ended already.
            if (const auto playing = queues.playingEntry(); playing && playing->serial == record.entrySerial)
                audioQueueFinishedPlayingLocked(playing);
            break;
        case RenderRecord::Kind::EqualizerSwitch:
            graph.applyEqualizerSwitch();
            break;
        case RenderRecord::Kind::TitleReached:
            // Records come in order: an item that ended before has been ended above, and the
            // title then belongs to the item that plays now, or to none.
            if (const auto playing = queues.playingEntry(); playing && playing->serial == record.entrySerial)
                announceDueTitle(*playing);
            break;
        }
    }
    if (const uint64_t lost = renderRecords.takeDroppedCount())
        logf("RPLAudioPlayer: %llu render records could not be handed on at once",
             static_cast<unsigned long long>(lost));
    retirement.collect();
}

} // namespace ondabar
