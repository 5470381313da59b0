#include "datasources/playlists/RPLPlaylistDataSource.h"

#include "datasources/RPLAutoRecoveringHTTPDataSource.h"
#include "datasources/RPLHTTPDataSource.h"
#include "datasources/RPLLocalFileDataSource.h"
#include "datasources/hls/RPLHLSDataSource.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

#include <algorithm>
#include <cstring>

namespace ondabar {

using playlist::ContentKind;
using playlist::Target;

namespace {

constexpr int32_t kDefaultEntryTimeoutSeconds = 15;

std::shared_ptr<RPLHTTPDataSource> httpSourceOf(const std::shared_ptr<RPLDataSource>& source) {
    if (auto http = std::dynamic_pointer_cast<RPLHTTPDataSource>(source))
        return http;
    if (auto recovering = std::dynamic_pointer_cast<RPLAutoRecoveringHTTPDataSource>(source))
        return recovering->innerHTTPDataSource();
    return nullptr;
}

std::string contentTypeOf(const std::shared_ptr<RPLDataSource>& source) {
    const auto http = httpSourceOf(source);
    if (!http || !http->responseHeaderFields())
        return {};
    for (const auto& [name, value] : *http->responseHeaderFields())
        if (playlist::equalsIgnoringCase(name, "content-type"))
            return std::string(playlist::trimmed(value));
    return {};
}

Target targetOfUrl(const std::string& url) {
    if (auto target = playlist::targetForUrl(url))
        return *target;
    return Target{Target::Kind::Http, url};
}

} // namespace

RPLPlaylistDataSource::RPLPlaylistDataSource(std::shared_ptr<RPLDataSource> source, std::string url,
                                             Options options)
    : RPLDataSourceWrapper(source)
    , url_(std::move(url))
    , options_(options)
    , original_(std::move(source))
    , originalTarget_(targetOfUrl(url_))
    , current_{originalTarget_, false} {}

RPLPlaylistDataSource::~RPLPlaylistDataSource() {
    cancelEntryTimer();
    if (original_)
        original_->setDelegate(nullptr);
}

// ---- Reader-facing operations ----

int64_t RPLPlaylistDataSource::length() const {
    if (phase_ != Phase::PassingThrough && phase_ != Phase::Sniffing)
        return 0;
    const auto inner = innerDataSource();
    return inner ? inner->length() : 0;
}

int64_t RPLPlaylistDataSource::position() const {
    const auto inner = innerDataSource();
    if (!inner)
        return 0;
    if (phase_ == Phase::PassingThrough)
        return std::max<int64_t>(inner->position() - static_cast<int64_t>(pendingPrefix()), 0);
    if (phase_ == Phase::Sniffing)
        return std::max<int64_t>(inner->position() - static_cast<int64_t>(stash_.size()), 0);
    return 0;
}

bool RPLPlaylistDataSource::hasBytesAvailable() {
    const auto inner = innerDataSource();
    if (phase_ == Phase::PassingThrough)
        return pendingPrefix() > 0 || (inner && inner->hasBytesAvailable());
    if (phase_ == Phase::Sniffing)
        return inner && inner->hasBytesAvailable();
    return false;
}

uint32_t RPLPlaylistDataSource::audioFileTypeHint() const {
    if (phase_ != Phase::PassingThrough && phase_ != Phase::Sniffing)
        return 0;
    const auto inner = innerDataSource();
    return inner ? inner->audioFileTypeHint() : 0;
}

std::string RPLPlaylistDataSource::description() const {
    const auto inner = innerDataSource();
    if (phase_ == Phase::PassingThrough && inner)
        return inner->description();
    return "playlist data source for " + url_;
}

bool RPLPlaylistDataSource::registerForEvents(const std::shared_ptr<RunLoop>& runLoop) {
    loop_ = runLoop;
    if (const auto inner = innerDataSource())
        inner->registerForEvents(runLoop);
    return true;
}

void RPLPlaylistDataSource::unregisterForEvents() {
    ++serial_;
    cancelEntryTimer();
    if (const auto inner = innerDataSource())
        inner->unregisterForEvents();
    loop_.reset();
}

void RPLPlaylistDataSource::close() {
    ++serial_;
    cancelEntryTimer();
    const auto inner = innerDataSource();
    if (inner)
        inner->close();
    if (original_ && original_ != inner)
        original_->close();
    // A source that plays keeps forwarding, as a plain wrapper would; one still resolving starts
    // afresh when it is reopened.
    if (phase_ != Phase::PassingThrough)
        phase_ = Phase::Closed;
    frames_.clear();
    collected_.clear();
}

void RPLPlaylistDataSource::seekToOffset(int64_t offset) {
    if (phase_ == Phase::PassingThrough) {
        stash_.clear();
        stashRead_ = 0;
        if (const auto inner = innerDataSource())
            inner->seekToOffset(offset);
        return;
    }
    // Nothing has reached the reader yet: any (re)open starts with the wrapped URL again.
    restart();
}

int32_t RPLPlaylistDataSource::readIntoBuffer(uint8_t* buffer, int32_t size) {
    if (!buffer || size <= 0)
        return 0;
    if (phase_ == Phase::Sniffing)
        return readWhileSniffing(buffer, size);
    if (phase_ != Phase::PassingThrough)
        return 0;
    if (const size_t pending = pendingPrefix()) {
        const size_t n = std::min(pending, static_cast<size_t>(size));
        std::memcpy(buffer, stash_.data() + stashRead_, n);
        stashRead_ += n;
        if (stashRead_ == stash_.size()) {
            stash_.clear();
            stashRead_ = 0;
        }
        return static_cast<int32_t>(n);
    }
    const auto inner = innerDataSource();
    return inner ? inner->readIntoBuffer(buffer, size) : -1;
}

// ---- Judging the first bytes ----

playlist::Sniffed RPLPlaylistDataSource::sniff(std::string_view bytes, bool atEnd) const {
    const std::string& location = current_.target.location;
    const std::string_view extension = current_.target.kind == Target::Kind::File
                                           ? playlist::extensionOfPath(location)
                                           : playlist::extensionOfUrl(location);
    return playlist::sniffContent(contentTypeOf(innerDataSource()), extension, bytes, atEnd);
}

int32_t RPLPlaylistDataSource::readWhileSniffing(uint8_t* buffer, int32_t size) {
    const auto inner = innerDataSource();
    if (!inner)
        return 0;
    if (static_cast<size_t>(size) <= stash_.size()) {
        // A reader's buffer too small for what is held already: judge the held bytes as they are.
        const std::string held = std::move(stash_);
        stash_.clear();
        return judged(sniff(held, true), reinterpret_cast<const uint8_t*>(held.data()),
                      static_cast<int32_t>(held.size()));
    }
    // The held bytes go first into the reader's buffer, the new ones right behind them: the
    // judgement looks at the reader's buffer, and for audio that is all there is to it.
    const size_t held = stash_.size();
    std::memcpy(buffer, stash_.data(), held);
    stash_.clear();
    const int32_t n = inner->readIntoBuffer(buffer + held, size - static_cast<int32_t>(held));
    if (n < 0) {
        if (current_.isEntry) {
            candidateFailed("reading failed", RPLDataSourceErrorKind::Transient);
            return 0;
        }
        return n; // the reader reopens, which starts afresh
    }
    const auto total = static_cast<int32_t>(held) + n;
    const std::string_view bytes(reinterpret_cast<const char*>(buffer), static_cast<size_t>(total));
    const playlist::Sniffed sniffed = sniff(bytes, false);
    if (sniffed.kind == ContentKind::Audio || (sniffed.kind == ContentKind::Text && !current_.isEntry)) {
        startPassingThrough();
        return total;
    }
    return judged(sniffed, buffer, total);
}

int32_t RPLPlaylistDataSource::judged(playlist::Sniffed sniffed, const uint8_t* bytes, int32_t count) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    switch (sniffed.kind) {
    case ContentKind::NeedMoreBytes:
        stash_.assign(text);
        return 0;
    case ContentKind::Playlist:
        logf("%@: a %s playlist", current_.target.location, playlist::formatName(sniffed.format));
        phase_ = Phase::Collecting;
        collectingFormat_ = sniffed.format;
        collected_.assign(text);
        // What the inner source holds already raises no new event: read it from the loop.
        post(&RPLPlaylistDataSource::collect);
        return 0;
    case ContentKind::Text:
        if (current_.isEntry) {
            candidateFailed("not audio (the answer is text)");
            return 0;
        }
        [[fallthrough]];
    case ContentKind::Audio:
        // Judged from held bytes only: they become the prefix the reader receives first.
        stash_.assign(text);
        stashRead_ = 0;
        startPassingThrough();
        return 0;
    }
    return 0;
}

void RPLPlaylistDataSource::startPassingThrough() {
    cancelEntryTimer();
    phase_ = Phase::PassingThrough;
    if (!current_.isEntry)
        return;
    if (!frames_.empty())
        logf("%@: playing entry %d (%@)", frames_.back().target.location,
             static_cast<int32_t>(frames_.back().next), current_.target.location);
    frames_.clear();
    const auto probe = innerDataSource();
    const auto lasting = makeLastingSource(probe);
    if (lasting && lasting != probe) {
        lasting->setDelegate(this);
        setInnerDataSource(lasting);
        if (loop_)
            lasting->registerForEvents(loop_);
    }
}

// ---- Reading a playlist ----

void RPLPlaylistDataSource::collect() {
    if (phase_ != Phase::Collecting)
        return;
    const auto inner = innerDataSource();
    if (!inner)
        return;
    uint8_t chunk[16 * 1024];
    while (inner->hasBytesAvailable()) {
        const int32_t n = inner->readIntoBuffer(chunk, static_cast<int32_t>(sizeof chunk));
        if (n < 0) {
            candidateFailed("the playlist could not be read", RPLDataSourceErrorKind::Transient);
            return;
        }
        if (n == 0)
            break;
        if (collected_.size() + static_cast<size_t>(n) > playlist::kMaxPlaylistBytes) {
            candidateFailed("the playlist is larger than 1 MiB");
            return;
        }
        collected_.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    }
}

void RPLPlaylistDataSource::finishCollecting() {
    const std::string text = std::move(collected_);
    collected_.clear();
    playlistRead(text);
}

void RPLPlaylistDataSource::playlistRead(const std::string& text) {
    const Target target = current_.target;
    // Relative references resolve against the URL the text came from: after a redirect, the
    // redirect's target (an http or https URL: redirects lead nowhere else).
    const std::string base = target.kind == Target::Kind::File ? target.location : effectiveUrlOfCurrent();
    if (collectingFormat_ == playlist::Format::M3u && playlist::hasHlsTags(text)) {
        if (target.kind == Target::Kind::File) {
            giveUp("an HLS playlist in a local file (HTTP Live Streaming plays from http(s) URLs)");
            return;
        }
        handOverToHls(target.location, base, text);
        return;
    }
    const playlist::ParseResult parsed = playlist::parse(collectingFormat_, text);
    if (!parsed.ok()) {
        giveUp(std::string(playlist::formatName(collectingFormat_)) + " playlist: " + parsed.error);
        return;
    }
    if (frames_.size() >= static_cast<size_t>(playlist::kMaxNestingDepth)) {
        giveUp("playlists nested deeper than 3 levels");
        return;
    }
    playlist::Origin origin;
    origin.isLocal = target.kind == Target::Kind::File;
    (origin.isLocal ? origin.path : origin.url) = base;
    Frame frame{target, {}, 0, {}};
    const bool isUriReference = collectingFormat_ == playlist::Format::Xspf;
    for (size_t i = 0; i < parsed.entries.size(); ++i) {
        playlist::Resolved resolved =
            playlist::resolveEntry(origin, parsed.entries[i].location, isUriReference);
        if (resolved.target) {
            frame.entries.push_back(std::move(*resolved.target));
        } else {
            logf("%@: entry %d (%@) skipped: %@", target.location, static_cast<int32_t>(i + 1),
                 parsed.entries[i].location, resolved.refusal);
            frame.lastFailure = resolved.refusal;
        }
    }
    logf("%@: %d entries", target.location, static_cast<int32_t>(parsed.entries.size()));
    detachCurrent();
    frames_.push_back(std::move(frame));
    moveToNextEntry();
}

// ---- Moving through the entries ----

void RPLPlaylistDataSource::candidateFailed(const std::string& reason, RPLDataSourceErrorKind kind) {
    if (phase_ == Phase::Moving || phase_ == Phase::Failed || phase_ == Phase::Closed)
        return;
    giveUp(reason, kind);
}

void RPLPlaylistDataSource::giveUp(const std::string& reason, RPLDataSourceErrorKind kind) {
    cancelEntryTimer();
    if (!current_.isEntry || frames_.empty()) {
        fail(reason, kind);
        return;
    }
    phase_ = Phase::Moving;
    Frame& frame = frames_.back();
    frame.lastFailure = reason;
    frame.lastFailureKind = kind;
    logf("%@: entry %d (%@) failed: %@", frame.target.location, static_cast<int32_t>(frame.next),
         current_.target.location, reason);
    post(&RPLPlaylistDataSource::moveToNextEntry);
}

void RPLPlaylistDataSource::moveToNextEntry() {
    detachCurrent();
    while (!frames_.empty()) {
        Frame& frame = frames_.back();
        while (frame.next < frame.entries.size()) {
            const Target target = frame.entries[frame.next++];
            const bool isOpen = std::any_of(frames_.begin(), frames_.end(),
                                            [&](const Frame& f) { return f.target.key() == target.key(); });
            if (!isOpen) {
                openEntry(target);
                return;
            }
            frame.lastFailure = "a loop of playlists (" + target.location + " is already being played)";
            frame.lastFailureKind = RPLDataSourceErrorKind::Final;
            logf("%@: entry %d (%@) failed: %@", frame.target.location, static_cast<int32_t>(frame.next),
                 target.location, frame.lastFailure);
        }
        // The deepest cause is the one worth telling.
        const std::string cause = frame.lastFailure;
        const RPLDataSourceErrorKind causeKind = frame.lastFailureKind;
        const std::string finished = frame.target.location;
        frames_.pop_back();
        if (frames_.empty()) {
            fail("no entry could be played" + (cause.empty() ? std::string() : " (" + cause + ")"),
                 causeKind);
            return;
        }
        Frame& parent = frames_.back();
        parent.lastFailure = cause.empty() ? "no entry could be played" : cause;
        parent.lastFailureKind = causeKind;
        logf("%@: entry %d (%@) failed: none of its entries could be played", parent.target.location,
             static_cast<int32_t>(parent.next), finished);
    }
    fail("no entry could be played", RPLDataSourceErrorKind::Final);
}

void RPLPlaylistDataSource::openEntry(const Target& target) {
    ++serial_;
    current_ = Candidate{target, true};
    stash_.clear();
    stashRead_ = 0;
    collected_.clear();
    phase_ = Phase::Sniffing;
    const auto source = makeEntrySource(target);
    if (!source) {
        giveUp("it cannot be opened");
        return;
    }
    source->setDelegate(this);
    setInnerDataSource(source);
    if (loop_)
        source->registerForEvents(loop_);
    startEntryTimer();
    source->seekToOffset(0);
}

void RPLPlaylistDataSource::handOverToHls(const std::string& url, const std::string& base,
                                          const std::string& text) {
    // The HLS source takes over with the text already read: it fetches segments (and reloads a
    // live playlist) itself, and its bytes reach the reader as any audio does. It reports its
    // own errors; nothing behind it is tried.
    detachCurrent();
    cancelEntryTimer();
    frames_.clear();
    ++serial_;
    logf("%@: an HLS playlist; playing it as HTTP Live Streaming", url);
    auto hls = std::make_shared<RPLHLSDataSource>(url, RPLHLSFetchedPlaylist{text, base});
    hls->setDelegate(this);
    setInnerDataSource(hls);
    phase_ = Phase::PassingThrough;
    if (loop_)
        hls->registerForEvents(loop_);
    hls->seekToOffset(0);
}

void RPLPlaylistDataSource::fail(const std::string& reason, RPLDataSourceErrorKind kind) {
    ++serial_;
    cancelEntryTimer();
    phase_ = Phase::Failed;
    frames_.clear();
    logf("playlist %@: %@", url_, reason);
    setError(kind, reason);
    raiseErrorOccured(this);
}

void RPLPlaylistDataSource::restart() {
    ++serial_;
    cancelEntryTimer();
    frames_.clear();
    collected_.clear();
    stash_.clear();
    stashRead_ = 0;
    if (innerDataSource() != original_) {
        detachCurrent();
        setInnerDataSource(original_);
    }
    current_ = Candidate{originalTarget_, false};
    if (!original_) {
        phase_ = Phase::Failed;
        return;
    }
    phase_ = Phase::Sniffing;
    original_->setDelegate(this);
    if (originalDetached_ && loop_)
        original_->registerForEvents(loop_);
    originalDetached_ = false;
    original_->seekToOffset(0);
}

void RPLPlaylistDataSource::detachCurrent() {
    const auto inner = innerDataSource();
    if (!inner)
        return;
    inner->setDelegate(nullptr);
    inner->unregisterForEvents();
    inner->close();
    if (inner == original_)
        originalDetached_ = true;
    setInnerDataSource(nullptr);
}

// ---- Inner events ----

void RPLPlaylistDataSource::dataSourceDataAvailable(RPLDataSource* dataSource) {
    const auto inner = innerDataSource();
    if (!inner || inner.get() != dataSource)
        return;
    if (phase_ == Phase::Sniffing || phase_ == Phase::PassingThrough)
        raiseDataAvailable(this);
    else if (phase_ == Phase::Collecting)
        collect();
}

void RPLPlaylistDataSource::dataSourceErrorOccured(RPLDataSource* dataSource) {
    const auto inner = innerDataSource();
    if (!inner || inner.get() != dataSource)
        return;
    if (phase_ == Phase::PassingThrough || (phase_ == Phase::Sniffing && !current_.isEntry)) {
        takeErrorOf(dataSource);
        raiseErrorOccured(this);
    } else if (phase_ == Phase::Sniffing || phase_ == Phase::Collecting) {
        const RPLDataSourceError failure =
            current_.isEntry
                ? failureOfCurrent()
                : RPLDataSourceError{RPLDataSourceErrorKind::Transient, "the playlist could not be read"};
        candidateFailed(failure.reason, failure.kind);
    }
}

void RPLPlaylistDataSource::dataSourceEof(RPLDataSource* dataSource) {
    const auto inner = innerDataSource();
    if (!inner || inner.get() != dataSource)
        return;
    switch (phase_) {
    case Phase::PassingThrough:
        raiseEof(this);
        return;
    case Phase::Collecting:
        collect();
        if (phase_ == Phase::Collecting) {
            phase_ = Phase::Moving;
            post(&RPLPlaylistDataSource::finishCollecting);
        }
        return;
    case Phase::Sniffing:
        break;
    default:
        return;
    }
    // The resource ended while its first bytes were being judged.
    if (stash_.empty()) {
        if (current_.isEntry)
            candidateFailed("it ended before sending anything", RPLDataSourceErrorKind::Transient);
        else
            raiseEof(this);
        return;
    }
    const std::string held = std::move(stash_);
    stash_.clear();
    judged(sniff(held, true), reinterpret_cast<const uint8_t*>(held.data()),
           static_cast<int32_t>(held.size()));
    if (phase_ == Phase::Collecting) {
        phase_ = Phase::Moving;
        post(&RPLPlaylistDataSource::finishCollecting);
    } else if (phase_ == Phase::PassingThrough) {
        // Hand the held bytes over, then the end.
        while (pendingPrefix() > 0) {
            const size_t before = pendingPrefix();
            raiseDataAvailable(this);
            if (pendingPrefix() == before)
                break;
        }
        raiseEof(this);
    }
}

std::string RPLPlaylistDataSource::effectiveUrlOfCurrent() const {
    const auto http = httpSourceOf(innerDataSource());
    if (http && http->effectiveUrl())
        return *http->effectiveUrl();
    return current_.target.location;
}

RPLDataSourceError RPLPlaylistDataSource::failureOfCurrent() const {
    if (const auto inner = innerDataSource(); inner && inner->error())
        return *inner->error();
    return {RPLDataSourceErrorKind::Transient, current_.target.kind == Target::Kind::File
                                                   ? "the file cannot be opened"
                                                   : "the connection failed"};
}

// ---- Sources, tasks, timer ----

std::shared_ptr<RPLDataSource> RPLPlaylistDataSource::makeEntrySource(const Target& target) {
    if (target.kind == Target::Kind::File)
        return std::make_shared<RPLLocalFileDataSource>(target.location);
    return std::make_shared<RPLHTTPDataSource>(target.location);
}

std::shared_ptr<RPLDataSource>
RPLPlaylistDataSource::makeLastingSource(std::shared_ptr<RPLDataSource> probe) {
    if (auto http = std::dynamic_pointer_cast<RPLHTTPDataSource>(probe))
        return std::make_shared<RPLAutoRecoveringHTTPDataSource>(std::move(http));
    return probe;
}

void RPLPlaylistDataSource::post(Step step) {
    auto self = std::static_pointer_cast<RPLPlaylistDataSource>(weak_from_this().lock());
    if (!loop_ || !self)
        return;
    const int32_t serial = serial_;
    loop_->perform([self, serial, step] {
        if (self->serial_ == serial)
            ((*self).*step)();
    });
}

void RPLPlaylistDataSource::startEntryTimer() {
    cancelEntryTimer();
    if (!loop_)
        return;
    const int32_t seconds =
        options_.entryTimeoutSeconds > 0 ? options_.entryTimeoutSeconds : kDefaultEntryTimeoutSeconds;
    const std::weak_ptr<RPLDataSource> weakSelf = weak_from_this();
    const int32_t serial = serial_;
    entryTimer_ =
        loop_->scheduleTimer(std::chrono::seconds(seconds), false, [weakSelf, serial, seconds](Timer&) {
            const auto self = std::static_pointer_cast<RPLPlaylistDataSource>(weakSelf.lock());
            if (!self || self->serial_ != serial)
                return;
            if (self->phase_ == Phase::Sniffing || self->phase_ == Phase::Collecting)
                self->candidateFailed(formatf("nothing usable arrived within %d s", seconds),
                                      RPLDataSourceErrorKind::Transient);
        });
}

void RPLPlaylistDataSource::cancelEntryTimer() {
    if (!entryTimer_)
        return;
    entryTimer_->invalidate();
    entryTimer_.reset();
}

} // namespace ondabar
