// The playlists of an HLS source: loading and choosing a variant, live reloads on the target
// duration, backing off after failed reloads, and loading afresh a playlist that stopped
// changing. Part of RPLHLSDataSource (see its header); everything runs on its run loop.

#include "datasources/RPLHLSDataSource.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

#include <algorithm>
#include <cmath>

namespace ondabar {

using namespace hls;

namespace {

// Upper bound in seconds for the doubling delay that playlistFailed computes, so a long outage is
// still probed at a steady pace.
constexpr double kMaxReloadBackoffSeconds = 15.0;

double seconds(uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

} // namespace

// Cancels a playlist load still under way, so a newer request replaces the older one. `reload`
// also decides what a failure means later: playlistFailed retries a reload but ends the item on a
// first load.
void RPLHLSDataSource::loadPlaylist(const std::string& url, bool reload) {
    if (playlistFetch_)
        playlistFetch_->cancel();
    HlsFetch::Request request;
    request.url = url;
    request.collect = true;
    request.resume = false; // a live playlist changes between attempts
    request.maxBytes = kMaxPlaylistBytes;
    // A reload is tried once; this source spaces out the next tries itself.
    request.maxAttempts = reload ? 1 : 0;
    // The stall limit is twice the target duration, kept within 3 to 15 s: a target of 6 s gives
    // 12 s, one of 10 s gives 15 s.
    const double target = std::max(timeline_.targetDurationSeconds(), 1.0);
    request.stallTimeout =
        std::chrono::milliseconds(static_cast<int64_t>(std::clamp(target * 2, 3.0, 15.0) * 1000));
    playlistFetchIsReload_ = reload;
    // playlistLoaded subtracts the time since this moment from the reload interval. A master
    // playlist leads to a second call, so the interval counts from the media playlist's own
    // request.
    reloadStartedMs_ = monotonicMs();
    playlistFetch_ = makeFetch(std::move(request));
}

void RPLHLSDataSource::playlistLoaded(const std::string& url, const std::string& base,
                                      const std::string& text, bool reload) {
    auto parsed = parsePlaylist(text, base);
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
        const std::string message = error->line > 0
                                        ? formatf("the playlist %s is malformed at line %lld: %s", url,
                                                  static_cast<long long>(error->line), error->message)
                                        : formatf("the playlist %s is malformed: %s", url, error->message);
        // A malformed reload counts as a failed one and is retried with backoff, since the next
        // text may be whole again.
        if (reload)
            playlistFailed(message, true);
        else
            fail(message);
        return;
    }
    if (auto* master = std::get_if<MasterPlaylist>(&parsed)) {
        const auto choice = chooseVariant(*master);
        if (!choice) {
            fail(formatf("no variant of %s carries audio that can be decoded", url));
            return;
        }
        // Loading afresh through the master often picks the same variant again; only a change is
        // logged.
        if (choice->mediaPlaylistUrl != mediaPlaylistUrl_)
            logf("HLS: playing %s (%lld bit/s%s)", choice->mediaPlaylistUrl,
                 static_cast<long long>(choice->variant->bandwidth),
                 choice->rendition ? ", audio rendition" : "");
        mediaPlaylistUrl_ = choice->mediaPlaylistUrl;
        // A master lists no segments, so the media playlist needs a load of its own. Passing
        // `reload` on keeps its retry behaviour.
        loadPlaylist(mediaPlaylistUrl_, reload);
        return;
    }
    auto& media = std::get<MediaPlaylist>(parsed);
    // No master came first, so this URL is itself the media playlist, and the reload timer will
    // ask it again.
    if (mediaPlaylistUrl_.empty())
        mediaPlaylistUrl_ = url;
    const uint64_t now = monotonicMs();
    // Must be read before `media` is moved into the timeline below. The floor keeps a tiny or zero
    // target from causing rapid reloads.
    const double target = std::max(media.targetDurationSeconds, 0.5);
    const HlsTimeline::Change change = timeline_.update(std::move(media));
    reloadFailures_ = 0;
    finite_.store(timeline_.isFinite(), std::memory_order_relaxed);
    duration_.store(timeline_.durationSeconds(), std::memory_order_relaxed);
    // Every outcome but Unchanged resets lastChangeMs_, from which the stall check measures.
    switch (change) {
    case HlsTimeline::Change::First:
        logf("HLS: %s: %s, %lld segments, target duration %f s", url,
             timeline_.isFinite() ? std::string("finite") : std::string("live"),
             static_cast<long long>(timeline_.playlist().segments.size()), target);
        lastChangeMs_ = now;
        break;
    case HlsTimeline::Change::Grown:
        lastChangeMs_ = now;
        break;
    case HlsTimeline::Change::FellBehind:
        logf("HLS: %lld segments left the playlist before they could be fetched",
             timeline_.skippedByLastUpdate());
        lastChangeMs_ = now;
        break;
    case HlsTimeline::Change::Restarted:
        logf("HLS: the playlist's numbering began again; going on from its live edge");
        lastChangeMs_ = now;
        forceNewStream_ = true;
        break;
    case HlsTimeline::Change::Unchanged:
        break;
    }
    // A finite playlist schedules no further reload, so an event that gains its end stops being
    // polled here.
    if (!timeline_.isFinite()) {
        if (change == HlsTimeline::Change::Unchanged &&
            now - lastChangeMs_ > static_cast<uint64_t>(3000 * target)) {
            checkStalled();
        } else {
            // From the start of this load: a target duration, or half of one when nothing changed.
            const double wait = change == HlsTimeline::Change::Unchanged ? target / 2 : target;
            // With a target of 6 s and a load that took 0.4 s, the timer waits 5.6 s, or 2.6 s if
            // nothing changed. The floor covers loads slower than the interval.
            scheduleReload(std::max(wait - seconds(now - reloadStartedMs_), 0.05));
        }
    }
    pump();
}

void RPLHLSDataSource::playlistFailed(const std::string& reason, bool reload) {
    if (!reload) {
        fail(reason);
        return;
    }
    ++reloadFailures_;
    const double target = std::max(timeline_.targetDurationSeconds(), 0.5);
    // For a target of 6 s the delays run 3, 6, 12 and then 15 s. Capping the exponent keeps the
    // power small however many failures pile up.
    const double delay =
        std::min(target / 2 * std::pow(2.0, std::min(reloadFailures_ - 1, 16)), kMaxReloadBackoffSeconds);
    logf("HLS: reloading the playlist failed (%s); trying again in %f s", reason, delay);
    const uint64_t now = monotonicMs();
    if (isLive() && now - lastChangeMs_ > static_cast<uint64_t>(3000 * target)) {
        checkStalled();
        // checkStalled has already started a load, so no timer is set as well.
        return;
    }
    scheduleReload(delay);
}

void RPLHLSDataSource::checkStalled() {
    // Like a stream on which no data arrives: start again from the URL the item was given (a
    // master playlist may now point elsewhere). The sequence numbers carry on across it.
    logf("HLS: the playlist has not changed for %f s; loading it afresh from %s",
         seconds(monotonicMs() - lastChangeMs_), playlistUrl_);
    // Restarting the clock grants the fresh load another three target durations. Without it, the
    // next failed or unchanged result would come straight back here and load again with no delay.
    lastChangeMs_ = monotonicMs();
    loadPlaylist(playlistUrl_, true);
}

// Keeps a single pending reload: a new schedule replaces the earlier timer.
void RPLHLSDataSource::scheduleReload(double delaySeconds) {
    if (!loop_)
        return;
    if (reloadTimer_)
        reloadTimer_->invalidate();
    // The timer holds only a weak reference, so a pending reload doesn't keep the source alive.
    // The captured generation makes it do nothing if the stream was reopened or repositioned
    // meanwhile.
    std::weak_ptr<RPLDataSource> weakSelf = weak_from_this();
    const uint64_t generation = generation_;
    reloadTimer_ = loop_->scheduleTimer(std::chrono::milliseconds(static_cast<int64_t>(delaySeconds * 1000)),
                                        false, [weakSelf, generation](Timer&) {
                                            auto self =
                                                std::static_pointer_cast<RPLHLSDataSource>(weakSelf.lock());
                                            if (self && self->generation_ == generation && self->loop_)
                                                self->loadPlaylist(self->mediaPlaylistUrl_, true);
                                        });
}

} // namespace ondabar
