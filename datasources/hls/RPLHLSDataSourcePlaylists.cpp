// The playlists of an HLS source: loading and choosing a variant, live reloads on the target
// duration, backing off after failed reloads, and loading afresh a playlist that stopped
// changing. Part of RPLHLSDataSource (see its header); everything runs on its run loop.

#include "datasources/hls/RPLHLSDataSource.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

#include <algorithm>

namespace ondabar {

using namespace hls;

namespace {

double seconds(uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

} // namespace

void RPLHLSDataSource::loadPlaylist(const std::string& url, bool reload, bool followingVariant) {
    if (playlistFetch_)
        playlistFetch_->cancel();
    if (!followingVariant) {
        masterChainUrls_.clear();
        masterChainLength_ = 0;
    }
    HlsFetch::Request request;
    request.url = url;
    request.collect = true;
    request.resume = false; // a live playlist changes between attempts
    request.maxBytes = kMaxPlaylistBytes;
    // A reload is tried once; this source spaces out the next tries itself. The first load is
    // retried by the fetch, and never at once (RetryPolicy::playlist); before any audio, what no
    // retry mends (HTTP 404, an unknown host) ends the item.
    request.retry = RetryPolicy::playlist(reload);
    request.firstOfItem = !reload && position_.load(std::memory_order_relaxed) == 0;
    request.stallTimeout =
        std::chrono::milliseconds(RetryPolicy::hlsStallTimeoutMs(timeline_.pacingTargetSeconds()));
    playlistFetchIsReload_ = reload;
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
        followVariant(url, base, *choice, reload);
        return;
    }
    auto& media = std::get<MediaPlaylist>(parsed);
    if (mediaPlaylistUrl_.empty())
        mediaPlaylistUrl_ = url;
    const uint64_t now = monotonicMs();
    const double announcedTarget = media.targetDurationSeconds;
    const HlsTimeline::Change change = timeline_.update(std::move(media));
    const double target = timeline_.pacingTargetSeconds();
    reloadFailures_ = 0;
    finite_.store(timeline_.isFinite(), std::memory_order_relaxed);
    duration_.store(timeline_.durationSeconds(), std::memory_order_relaxed);
    switch (change) {
    case HlsTimeline::Change::First:
        logf("HLS: %s: %s, %lld segments, target duration %f s", url,
             timeline_.isFinite() ? std::string("finite") : std::string("live"),
             static_cast<long long>(timeline_.playlist().segments.size()), announcedTarget);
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
    if (!timeline_.isFinite()) {
        if (change == HlsTimeline::Change::Unchanged &&
            now - lastChangeMs_ > static_cast<uint64_t>(3000 * target)) {
            checkStalled();
        } else {
            // Counted from the start of this load.
            scheduleReload(
                std::max(timeline_.reloadIntervalSeconds(change) - seconds(now - reloadStartedMs_), 0.05));
        }
    }
    pump();
}

void RPLHLSDataSource::followVariant(const std::string& url, const std::string& base,
                                     const VariantChoice& choice, bool reload) {
    const std::string& variantUrl = choice.mediaPlaylistUrl;
    // A master playlist that names itself, or one before it, would be loaded again and again
    // without a pause; so would a server that makes up a new master playlist for every request.
    const auto inChain = [&](const std::string& candidate) {
        return std::find(masterChainUrls_.begin(), masterChainUrls_.end(), candidate) !=
               masterChainUrls_.end();
    };
    if (inChain(url) || inChain(base)) {
        fail(formatf("the master playlist %s leads back to itself", playlistUrl_),
             RPLDataSourceErrorKind::Refused);
        return;
    }
    masterChainUrls_.push_back(url);
    if (base != url)
        masterChainUrls_.push_back(base);
    ++masterChainLength_;
    if (inChain(variantUrl)) {
        fail(formatf("the master playlist %s names %s, which leads back to it", url, variantUrl),
             RPLDataSourceErrorKind::Refused);
        return;
    }
    if (masterChainLength_ > kMaxMasterPlaylists) {
        fail(formatf("the master playlist %s leads through more than %lld master playlists", playlistUrl_,
                     static_cast<long long>(kMaxMasterPlaylists)));
        return;
    }
    if (variantUrl != mediaPlaylistUrl_)
        logf("HLS: playing %s (%lld bit/s%s)", variantUrl, static_cast<long long>(choice.variant->bandwidth),
             choice.rendition ? ", audio rendition" : "");
    mediaPlaylistUrl_ = variantUrl;
    loadPlaylist(mediaPlaylistUrl_, reload, true);
}

void RPLHLSDataSource::playlistFailed(const std::string& reason, bool reload) {
    if (!reload) {
        fail(reason);
        return;
    }
    ++reloadFailures_;
    const double target = timeline_.pacingTargetSeconds();
    const double delay = timeline_.reloadRetrySeconds(reloadFailures_);
    logf("HLS: reloading the playlist failed (%s); trying again in %f s", reason, delay);
    const uint64_t now = monotonicMs();
    if (isLive() && now - lastChangeMs_ > static_cast<uint64_t>(3000 * target)) {
        checkStalled();
        return;
    }
    scheduleReload(delay);
}

void RPLHLSDataSource::checkStalled() {
    // Like a stream on which no data arrives: start again from the URL the item was given (a
    // master playlist may now point elsewhere). The sequence numbers carry on across it.
    logf("HLS: the playlist has not changed for %f s; loading it afresh from %s",
         seconds(monotonicMs() - lastChangeMs_), playlistUrl_);
    lastChangeMs_ = monotonicMs();
    loadPlaylist(playlistUrl_, true);
}

void RPLHLSDataSource::scheduleReload(double delaySeconds) {
    if (!loop_)
        return;
    if (reloadTimer_)
        reloadTimer_->invalidate();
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
