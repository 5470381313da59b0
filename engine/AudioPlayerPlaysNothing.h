#pragma once

// Items that can play nothing at all. Their end is not the normal end of a song: the player
// reports them as errors, at once, instead of announcing an item that ends without a sound or
// waiting in Buffering for data that cannot come.

#include "engine/AudioPlayerInternals.h"
#include "platform/Log.h"

namespace ondabar {

// Reports the error for `entry` when it can play nothing, and answers whether it did:
// - `DataSourceError` when it has no data source (its URL has a scheme that no source reads);
// - `StreamParseFailed` when its data has ended (`dataEnded`, or its total frame count is fixed)
//   before the stream parser found any audio format: an empty file, text, an HTML page, random
//   bytes. Items that found a format and then ended keep the ordinary end.
// One line goes to the system log. Runs where entry transitions run: on the playback thread, or
// with the player mutex held (the format fields are written on the playback thread under it).
inline bool reportIfPlaysNothing(RPLAudioPlayer::Internals& in, const RPLQueueEntry& entry,
                                 bool dataEnded = false) {
    if (!entry.dataSource()) {
        logf("RPLAudioPlayer: %@ cannot be played: no data source reads its URL", entry.description());
        in.unexpectedError(RPLAudioPlayerErrorCode::DataSourceError);
        return true;
    }
    if (!dataEnded) {
        std::lock_guard guard(entry.spinLock);
        dataEnded = entry.lastFrameQueued >= 0;
    }
    if (dataEnded && entry.audioStreamBasicDescription.mFormatID == 0) {
        logf("RPLAudioPlayer: %@ ended before any audio was found in it", entry.description());
        in.unexpectedError(RPLAudioPlayerErrorCode::StreamParseFailed);
        return true;
    }
    return false;
}

} // namespace ondabar
