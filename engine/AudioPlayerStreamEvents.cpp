// What the player tells its data sources beyond the three data-source events: how much decoded
// audio it still holds, so a source can act on a stall before the buffer runs dry.

#include "engine/AudioPlayerInternals.h"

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

} // namespace ondabar
