#pragma once

// What the render thread hands to the playback thread: fixed-size records in a single-producer,
// single-consumer queue without locks (realtime::RecordQueue). The render thread observes (a
// change of state it would make, the end of an item, a stream title's first frame played, an
// equalizer switch to make) and the playback thread acts (runs the state setter with its
// announcement, ends the item and starts the next, announces the title, rebuilds the graph).
//
// Threads: `push` on the render thread only; `pop` by one thread at a time (the playback thread,
// or a thread that has taken over the player's playback side after it ended, under the player's
// mutex). Neither blocks, allocates or locks.

#include "engine/RPLAudioPlayerTypes.h"
#include "platform/realtime/RecordQueue.h"

#include <cstddef>
#include <cstdint>

namespace ondabar {

struct RenderRecord {
    enum class Kind : uint8_t {
        // The render thread would set `state` (Playing after frames flowed or after the seek
        // grace, Rebuffering on an underrun). It saw the state of `stateGeneration`; the change
        // is made only while no other change has come since.
        StateObserved,
        // The item of entry `entrySerial` played its last frame; `frame` is its played frame count.
        ItemEnded,
        // The wanted equalizer setting differs from the chain: rebuild the chain.
        EqualizerSwitch,
        // Entry `entrySerial` has played the first frame of the stream title it published
        // (`frame` is its played frame count then): announce the titles that are due.
        TitleReached,
    };
    Kind kind = Kind::StateObserved;
    RPLAudioPlayerInternalState state = RPLAudioPlayerInternalState::Initialised;
    uint32_t stateGeneration = 0;
    uint64_t entrySerial = 0;
    int64_t frame = 0;
};

// The player's queue of render records (realtime::RecordQueue: lock-free, one producer, one
// consumer). Room for more records than one render cycle pushes: a full queue drops a record,
// which the render thread then hands on again at its next cycle.
inline constexpr size_t kRenderRecordCapacity = 256;
using PlayerRenderRecords = realtime::RecordQueue<RenderRecord, kRenderRecordCapacity>;

} // namespace ondabar
