#include "datasources/hls/HlsTimeline.h"

#include "datasources/RetryPolicy.h"

#include <algorithm>

namespace ondabar::hls {

double HlsTimeline::durationSeconds() const {
    return isFinite() ? playlist_.totalDurationSeconds() : 0;
}

double HlsTimeline::pacingTargetSeconds() const {
    return std::max(targetDurationSeconds(), 1.0);
}

double HlsTimeline::reloadIntervalSeconds(Change change) const {
    return change == Change::Unchanged ? pacingTargetSeconds() / 2 : pacingTargetSeconds();
}

double HlsTimeline::reloadRetrySeconds(int failures) const {
    const auto halfTargetMs = static_cast<int32_t>(pacingTargetSeconds() / 2 * 1000);
    return RetryPolicy::delayOfRetry(RetryPolicy::liveReload(halfTargetMs), std::max(failures, 1)) / 1000.0;
}

int64_t HlsTimeline::liveEdgeSequence() const {
    // The latest segment that starts at least three target durations before the end.
    const double hold = 3 * playlist_.targetDurationSeconds;
    double fromEnd = 0;
    for (size_t i = playlist_.segments.size(); i-- > 0;) {
        fromEnd += playlist_.segments[i].durationSeconds;
        if (fromEnd >= hold)
            return playlist_.segments[i].sequence;
    }
    return playlist_.mediaSequence;
}

HlsTimeline::Change HlsTimeline::update(MediaPlaylist playlist) {
    skipped_ = 0;
    if (!loaded_) {
        playlist_ = std::move(playlist);
        loaded_ = true;
        rewind();
        return Change::First;
    }
    const int64_t oldLast = lastSequence();
    const bool oldFinite = playlist_.isFinite();
    const size_t oldCount = playlist_.segments.size();
    const int64_t newFirst = playlist.mediaSequence;
    const int64_t newLast = newFirst + static_cast<int64_t>(playlist.segments.size()) - 1;

    if (newLast + 1 < nextSequence_) {
        // Everything listed lies before what was taken. Just behind: a stale copy (a cache that
        // lags); far behind: the numbering began again.
        if (nextSequence_ - (newLast + 1) <= static_cast<int64_t>(playlist.segments.size()) + 3)
            return Change::Unchanged;
        playlist_ = std::move(playlist);
        nextSequence_ = liveEdgeSequence();
        return Change::Restarted;
    }
    playlist_ = std::move(playlist);
    if (nextSequence_ < newFirst) {
        skipped_ = newFirst - nextSequence_;
        nextSequence_ = newFirst;
        return Change::FellBehind;
    }
    const bool grown =
        newLast != oldLast || playlist_.isFinite() != oldFinite || playlist_.segments.size() != oldCount;
    return grown ? Change::Grown : Change::Unchanged;
}

const Segment* HlsTimeline::next() const {
    if (!loaded_ || nextSequence_ < playlist_.mediaSequence)
        return nullptr;
    const auto index = static_cast<size_t>(nextSequence_ - playlist_.mediaSequence);
    return index < playlist_.segments.size() ? &playlist_.segments[index] : nullptr;
}

bool HlsTimeline::atEnd() const {
    return isFinite() && nextSequence_ > lastSequence();
}

void HlsTimeline::rewind() {
    if (!loaded_)
        return;
    nextSequence_ = playlist_.isFinite() ? playlist_.mediaSequence : liveEdgeSequence();
}

double HlsTimeline::positionAt(double seconds) {
    if (!isFinite() || playlist_.segments.empty())
        return 0;
    double start = 0;
    for (const auto& segment : playlist_.segments) {
        if (seconds < start + segment.durationSeconds || &segment == &playlist_.segments.back()) {
            nextSequence_ = segment.sequence;
            return start;
        }
        start += segment.durationSeconds;
    }
    return start;
}

} // namespace ondabar::hls
