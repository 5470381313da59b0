#include "engine/RPLAudioPlayerTestAccess.h"

#include "engine/AudioPlayerCore.h"

namespace ondabar {

uint32_t RPLAudioPlayerTestAccess::bufferedFrames(const RPLAudioPlayer& player) {
    return player.core_->pcmBuffer.usedFrameCount();
}

uint32_t RPLAudioPlayerTestAccess::bufferCapacityFrames(const RPLAudioPlayer& player) {
    return player.core_->pcmBuffer.totalFrameCount();
}

bool RPLAudioPlayerTestAccess::seekIsPending(const RPLAudioPlayer& player) {
    return player.core_->seek.isPending();
}

bool RPLAudioPlayerTestAccess::isReading(const RPLAudioPlayer& player) {
    return player.core_->queues.hasReadingEntry();
}

const OutputGraphController& RPLAudioPlayerTestAccess::outputGraph(const RPLAudioPlayer& player) {
    return player.core_->graph;
}

bool RPLAudioPlayerTestAccess::onPlaybackThread(RPLAudioPlayer& player, std::function<void()> task) {
    return player.core_->invokeOnPlaybackThread(std::move(task));
}

void RPLAudioPlayerTestAccess::setInternalState(RPLAudioPlayer& player, RPLAudioPlayerInternalState state) {
    player.core_->setInternalState(state);
}

} // namespace ondabar
