// What the player and its data sources tell each other beyond the three data-source events: how
// much decoded audio the player still holds (so a source can act on a stall before the buffer
// runs dry), and the titles a live stream announces.

#include "engine/AudioPlayerInternals.h"
#include "platform/MainQueue.h"

namespace ondabar {

RPLPlaybackBufferProbe RPLAudioPlayer::Internals::playbackBufferProbe() {
    std::weak_ptr<RPLAudioPlayer> weak = player.weak_from_this();
    const double lowWater = player.options_.secondsRequiredToStartPlayingAfterBufferUnderun;
    // Runs on the playback thread (the source's); reads the counter under its spin lock. The
    // playback thread holds the player while it runs, so this never drops the last reference.
    return [weak, lowWater]() -> std::optional<RPLPlaybackBufferLevel> {
        const auto self = weak.lock();
        if (!self)
            return std::nullopt;
        auto& in = self->internals();
        uint32_t usedFrames;
        {
            std::lock_guard guard(in.pcmBufferSpinLock);
            usedFrames = in.pcmBufferUsedFrameCount;
        }
        return RPLPlaybackBufferLevel{usedFrames / 44100.0, lowWater};
    };
}

// Playback thread, during a read. Titles of a read-ahead item's source are not the playing item's
// and are dropped; a live stream is read and played as one item.
void RPLAudioPlayer::dataSourceMetadataChanged(RPLDataSource* dataSource, const RPLStreamMetadata& metadata) {
    const auto playing = internals_->playingEntry();
    if (!playing || playing->dataSource().get() != dataSource)
        return;
    auto self = weak_from_this().lock();
    if (!self)
        return;
    internals_->logInfo("dataSourceMetadataChanged", metadata.title);
    postToMainThread([self, id = playing->queueItemId(), title = metadata.title] {
        auto* receiver = self->delegate();
        if (receiver && receiver->respondsToStreamTitleChanged())
            receiver->streamTitleChanged(self.get(), id, title);
    });
}

} // namespace ondabar
