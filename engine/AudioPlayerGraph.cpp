// Starting and stopping the output with the player's state, and emptying the PCM buffer.

#include "engine/AudioPlayerCore.h"

namespace ondabar {

// Empties the PCM buffer and the meter levels around each start and stop of the output, and
// records the stop in the state machine. Failed output calls are reported through
// `unexpectedError`.
void RPLAudioPlayer::Core::resetPcmBuffers() {
    pcmBuffer.reset();
    filters.resetLevels();
}

bool RPLAudioPlayer::Core::startAudioGraphLocked() {
    resetPcmBuffers();
    if (!graph.hasAudioGraph() || graph.audioGraphIsRunning())
        return false;
    if (graph.start() != audio::kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        return false;
    }
    return true;
}

void RPLAudioPlayer::Core::stopAudioUnitWithReasonLocked(RPLAudioPlayerStopReason reason) {
    if (!graph.hasAudioGraph()) {
        stateMachine.setStopReason(reason);
        setInternalState(RPLAudioPlayerInternalState::Stopped);
        return;
    }
    bool running = false;
    if (graph.isRunning(&running) != audio::kAudioOK) {
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
        running = true;
    }
    if (!running)
        return;
    if (graph.stop() != audio::kAudioOK)
        unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError);
    resetPcmBuffers();
    stateMachine.setStopReason(reason);
    setInternalState(RPLAudioPlayerInternalState::Stopped);
}

void RPLAudioPlayer::Core::notifyOutputOfAudio() {
    if (const auto device = graph.outputDevice())
        device->renderSourceMayHaveAudio();
}

} // namespace ondabar
