#pragma once

// The media playlist as it stands, and which segment the stream takes next, followed by media
// sequence number across reloads: a live playlist's window slides and drops old segments, and a
// reload neither repeats nor skips a segment as long as the next one is still in the window.
// A live stream starts three target durations from the end of the playlist; a finite playlist
// (VOD, or one that has ended) starts at its first segment, knows its duration, and can be
// positioned by time at segment granularity.
//
// Pure logic, no I/O: RPLHLSDataSource feeds it the playlists it loads.

#include "datasources/hls/HlsPlaylist.h"

#include <cstdint>
#include <optional>

namespace ondabar::hls {

class HlsTimeline {
public:
    enum class Change {
        First,      // the first playlist
        Grown,      // new segments, or the end was announced
        Unchanged,  // nothing new (also a stale copy that lags behind what was taken)
        FellBehind, // the segment due next has left the window; the stream goes on at its start
        Restarted,  // the numbering started again (a new stream): on from its live edge
    };

    // Takes a playlist just (re)loaded and says what it changed.
    Change update(MediaPlaylist playlist);

    bool hasPlaylist() const { return loaded_; }
    const MediaPlaylist& playlist() const { return playlist_; }
    bool isFinite() const { return loaded_ && playlist_.isFinite(); }
    double targetDurationSeconds() const { return loaded_ ? playlist_.targetDurationSeconds : 0; }
    // The sum of the segment durations of a finite playlist; 0 otherwise.
    double durationSeconds() const;

    // The segment due next, if the playlist has it yet.
    const Segment* next() const;
    void advance() { ++nextSequence_; }
    int64_t nextSequence() const { return nextSequence_; }
    // Every segment has been taken and none will follow.
    bool atEnd() const;
    // Segments skipped by the last update (FellBehind).
    int64_t skippedByLastUpdate() const { return skipped_; }

    // The pace of a live stream's reloads. The target duration that sets it is the playlist's,
    // but at least a second (the format's smallest; also before any playlist): no playlist makes
    // reloads come more often than twice a second.
    double pacingTargetSeconds() const;
    // The next reload starts this long after the start of the last one: a target duration, half
    // of one when the last brought nothing new.
    double reloadIntervalSeconds(Change change) const;
    // After `failures` failed reloads in a row (1 or more) the next try waits half a target
    // duration, doubling with every failure, at most 15 s (RetryPolicy::liveReload).
    double reloadRetrySeconds(int failures) const;

    // Back to where a stream begins: the first segment of a finite playlist, the live edge of
    // a live one.
    void rewind();
    // Finite playlists: makes the segment that holds `seconds` the next one and answers the time
    // at which it starts.
    double positionAt(double seconds);

private:
    int64_t liveEdgeSequence() const;
    int64_t lastSequence() const {
        return playlist_.mediaSequence + static_cast<int64_t>(playlist_.segments.size()) - 1;
    }

    bool loaded_ = false;
    MediaPlaylist playlist_;
    int64_t nextSequence_ = 0;
    int64_t skipped_ = 0;
};

} // namespace ondabar::hls
