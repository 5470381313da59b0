// The state machine: stop reasons written with every set, announcements of public changes only,
// and the render thread's observed changes, which a newer set overtakes.

#include "engine/PlayerStateMachine.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondabar {
namespace {

using IS = RPLAudioPlayerInternalState;
using PS = RPLAudioPlayerState;

struct Announced {
    PS previous;
    PS now;
    bool operator==(const Announced&) const = default;
};

TEST(PlayerStateMachine, SetsWriteTheStopReasonAndAnnounceOnlyPublicChanges) {
    std::vector<Announced> announced;
    PlayerStateMachine machine([&](PS state, PS previous) { announced.push_back({previous, state}); });
    machine.setInternalState(IS::WaitingForData);
    machine.setInternalState(IS::Playing);
    EXPECT_EQ(announced, (std::vector<Announced>{{PS::Ready, PS::Buffering}, {PS::Buffering, PS::Playing}}));
    // Same state: nothing announced, but the seek grace counter is zeroed.
    machine.waitingForDataAfterSeekFrameCount() = 500;
    machine.setInternalState(IS::Playing);
    EXPECT_EQ(machine.waitingForDataAfterSeekFrameCount().load(), 0);
    EXPECT_EQ(announced.size(), 2u);
    // A failing condition changes nothing, the stop reason neither; one that holds writes it.
    machine.setInternalState(IS::Error);
    EXPECT_EQ(machine.stopReason(), RPLAudioPlayerStopReason::Error);
    machine.setInternalState(IS::Rebuffering, [](IS) { return false; });
    EXPECT_EQ(machine.internalState(), IS::Error);
    EXPECT_EQ(machine.stopReason(), RPLAudioPlayerStopReason::Error);
    machine.setInternalState(IS::Error, [](IS) { return true; });
    EXPECT_EQ(machine.stopReason(), RPLAudioPlayerStopReason::Error);
    // Buffering to Buffering is no public change.
    announced.clear();
    machine.setInternalState(IS::PendingNext);
    machine.setInternalState(IS::WaitingForData);
    EXPECT_EQ(announced, (std::vector<Announced>{{PS::Error, PS::Buffering}}));
    // Stopped leaves the stop reason as it was written; destruction silences announcements.
    machine.setStopReason(RPLAudioPlayerStopReason::EndOfQueue);
    machine.setInternalState(IS::Stopped);
    EXPECT_EQ(machine.stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
    machine.setDeallocating();
    machine.setInternalState(IS::Playing);
    EXPECT_EQ(announced.size(), 2u);
    EXPECT_EQ(machine.state(), PS::Stopped) << "the public state is not written either";
}

TEST(PlayerStateMachine, AnObservedChangeIsMadeOnlyIfNoSetCameAfterIt) {
    int announcements = 0;
    PlayerStateMachine machine([&](PS, PS) { ++announcements; });
    machine.setInternalState(IS::Playing);
    const auto seen = machine.snapshot();
    // Applied: nothing was set since; a chain of observations on it goes on from it.
    machine.applyObservedState(IS::Rebuffering, seen.generation);
    EXPECT_EQ(machine.internalState(), IS::Rebuffering);
    machine.applyObservedState(IS::Playing, seen.generation);
    EXPECT_EQ(machine.internalState(), IS::Playing);
    EXPECT_EQ(announcements, 3);
    // Overtaken: a set came after the observation, even one that changed nothing.
    machine.setInternalState(IS::Playing);
    machine.applyObservedState(IS::Rebuffering, seen.generation);
    EXPECT_EQ(machine.internalState(), IS::Playing);
    EXPECT_EQ(announcements, 3);
    // A player stopped after the render thread looked keeps why it stopped.
    const auto beforeStop = machine.snapshot();
    machine.setStopReason(RPLAudioPlayerStopReason::EndOfQueue);
    machine.setInternalState(IS::Stopped);
    machine.applyObservedState(IS::Rebuffering, beforeStop.generation);
    EXPECT_EQ(machine.internalState(), IS::Stopped);
    EXPECT_EQ(machine.stopReason(), RPLAudioPlayerStopReason::EndOfQueue);
}

} // namespace
} // namespace ondabar
