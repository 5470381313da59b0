#pragma once

// What tests observe of a player beyond its public operations: one narrow window onto its
// components, built into a library of its own (ondabar_engine_test_access) that only tests link.
// Each answer is a snapshot; nothing here changes what the player does, except the two that are
// named for it (a task on the playback thread, a state set by hand).

#include "engine/RPLAudioPlayer.h"

#include <cstdint>
#include <functional>

namespace ondabar {

class OutputGraphController;

struct RPLAudioPlayerTestAccess {
    // Frames decoded into the PCM buffer and not yet played, and its capacity.
    static uint32_t bufferedFrames(const RPLAudioPlayer& player);
    static uint32_t bufferCapacityFrames(const RPLAudioPlayer& player);
    // A seek was requested that no scheduling pass has carried out or dropped yet.
    static bool seekIsPending(const RPLAudioPlayer& player);
    // An item is being read (false once the last one's data has ended).
    static bool isReading(const RPLAudioPlayer& player);
    // The output graph's chain: its nodes and units, the equalizer switch.
    static const OutputGraphController& outputGraph(const RPLAudioPlayer& player);

    // Runs `task` on the playback thread between run-loop events (a test holds the thread this
    // way); false, the task dropped, once the thread has ended.
    static bool onPlaybackThread(RPLAudioPlayer& player, std::function<void()> task);
    // Sets the internal state as the player's own transitions do.
    static void setInternalState(RPLAudioPlayer& player, RPLAudioPlayerInternalState state);
};

} // namespace ondabar
