#include "datasources/hls/RPLHLSDataSource.h"

#include "datasources/hls/HlsDecryptor.h"
#include "datasources/hls/HlsUrl.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/ParserBytes.h"
#include "platform/audio/StreamTags.h"
#include "platform/audio/TsParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ondabar {

using namespace hls;

namespace {

constexpr int32_t kPullChunkBytes = 64 * 1024;
constexpr size_t kMaxSegmentBytes = 64u << 20;

// The file type a segment's bytes have, from its init section or its name; 0 leaves it to the
// parser's own sniffing.
uint32_t hintFor(const Segment& segment) {
    if (segment.map)
        return audio::kFileTypeMPEG4;
    std::string path(urlPath(segment.uri));
    for (char& c : path)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto endsWith = [&](const char* suffix) { return path.ends_with(suffix); };
    if (endsWith(".ts") || endsWith(".tsa"))
        return audio::kFileTypeMPEG2TS;
    if (endsWith(".aac") || endsWith(".adts"))
        return audio::kFileTypeADTS;
    if (endsWith(".mp3"))
        return audio::kFileTypeMP3;
    if (endsWith(".ac3"))
        return audio::kFileTypeAC3;
    if (endsWith(".mp4") || endsWith(".m4s") || endsWith(".m4a") || endsWith(".cmfa"))
        return audio::kFileTypeMPEG4;
    return 0;
}

} // namespace

RPLHLSDataSource::Item::~Item() {
    if (fetch)
        fetch->cancel();
}

RPLHLSDataSource::RPLHLSDataSource(std::string playlistUrl, Options options)
    : playlistUrl_(std::move(playlistUrl))
    , options_(std::move(options))
    , reachability_(options_.reachability ? options_.reachability : std::make_shared<Reachability>()) {}

RPLHLSDataSource::RPLHLSDataSource(std::string playlistUrl, RPLHLSFetchedPlaylist firstPlaylist,
                                   Options options)
    : RPLHLSDataSource(std::move(playlistUrl), std::move(options)) {
    if (firstPlaylist.url.empty())
        firstPlaylist.url = playlistUrl_;
    firstPlaylist_ = std::move(firstPlaylist);
}

RPLHLSDataSource::~RPLHLSDataSource() {
    stopEverything();
    if (loop_ && reachability_)
        reachability_->stopNotifier();
}

std::shared_ptr<RPLHLSDataSource> RPLHLSDataSource::sharedSelf() {
    return std::static_pointer_cast<RPLHLSDataSource>(weak_from_this().lock());
}

std::string RPLHLSDataSource::description() const {
    return formatf("HLS data source for %s at position %lld", playlistUrl_, position());
}

bool RPLHLSDataSource::registerForEvents(const std::shared_ptr<RunLoop>& runLoop) {
    loop_ = runLoop;
    std::weak_ptr<RPLDataSource> weakSelf = weak_from_this();
    reachability_->startNotifier(runLoop, [weakSelf] {
        auto self = std::static_pointer_cast<RPLHLSDataSource>(weakSelf.lock());
        if (!self)
            return;
        // Attempts that wait for the network go now.
        if (self->playlistFetch_)
            self->playlistFetch_->networkChanged();
        for (auto& [uri, key] : self->keys_)
            if (key.fetch)
                key.fetch->networkChanged();
        for (auto& item : self->items_)
            if (item.fetch)
                item.fetch->networkChanged();
    });
    return true;
}

void RPLHLSDataSource::unregisterForEvents() {
    stopEverything();
    if (loop_)
        reachability_->stopNotifier();
    loop_.reset();
}

void RPLHLSDataSource::close() {
    stopEverything();
}

void RPLHLSDataSource::seekToOffset(int64_t offset) {
    if (offset != 0)
        return; // bytes have no fixed place in a playlist; repositioning goes by time
    open();
}

void RPLHLSDataSource::stopEverything() {
    ++generation_;
    if (playlistFetch_)
        playlistFetch_->cancel();
    playlistFetch_.reset();
    if (reloadTimer_)
        reloadTimer_->invalidate();
    reloadTimer_.reset();
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (it->second.fetch) {
            it->second.fetch->cancel();
            it = keys_.erase(it);
        } else {
            ++it;
        }
    }
    items_.clear();
    eventQueued_ = false;
    pumpQueued_ = false;
}

void RPLHLSDataSource::open() {
    stopEverything();
    position_.store(0, std::memory_order_relaxed);
    eofRaised_ = false;
    atStreamStart_ = true;
    lastInit_.reset();
    if (!loop_ || failed_)
        return;
    if (timeline_.isFinite()) {
        timeline_.rewind();
        pump();
        return;
    }
    // A live stream is taken up afresh, from the URL the item was given.
    timeline_ = HlsTimeline();
    masterChainUrls_.clear();
    masterChainLength_ = 0;
    if (firstPlaylist_) {
        auto first = std::move(*firstPlaylist_);
        firstPlaylist_.reset();
        auto self = sharedSelf();
        const uint64_t generation = generation_;
        reloadStartedMs_ = monotonicMs();
        loop_->perform([self, generation, first = std::move(first)] {
            if (self->generation_ == generation && self->loop_)
                self->playlistLoaded(self->playlistUrl_, first.url, first.text, false);
        });
        return;
    }
    loadPlaylist(playlistUrl_, false);
}

std::shared_ptr<HlsFetch> RPLHLSDataSource::makeFetch(HlsFetch::Request request) {
    request.additionalCaFilePath = options_.additionalCaFilePath;
    request.readerProbe = readerProbe_;
    auto fetch = HlsFetch::create(std::move(request), this, reachability_);
    fetch->start(loop_);
    return fetch;
}

void RPLHLSDataSource::fail(const std::string& message, RPLDataSourceErrorKind kind) {
    if (failed_)
        return;
    failed_ = true; // from here on nothing is read, fetched or raised but the error
    logf("HLS: %s", message);
    setError(kind, message);
    if (!loop_)
        return;
    // Torn down from a task of its own: the caller may be working on one of the items.
    auto self = sharedSelf();
    const uint64_t generation = generation_;
    loop_->perform([self, generation] {
        if (self->generation_ != generation || !self->loop_)
            return;
        self->stopEverything();
        self->raiseErrorOccured(self.get());
    });
}

// ---- Fetch events ----

RPLHLSDataSource::Item* RPLHLSDataSource::itemOf(const HlsFetch& fetch) {
    for (auto& item : items_)
        if (item.fetch.get() == &fetch)
            return &item;
    return nullptr;
}

void RPLHLSDataSource::fetchHasBytes(HlsFetch& fetch) {
    if (Item* item = itemOf(fetch)) {
        pull(*item);
        pump();
    }
}

void RPLHLSDataSource::fetchFinished(HlsFetch& fetch) {
    if (&fetch == playlistFetch_.get()) {
        auto done = std::move(playlistFetch_);
        const auto body = done->takeBody();
        playlistLoaded(done->request().url, done->effectiveUrl(), std::string(body.begin(), body.end()),
                       playlistFetchIsReload_);
        return;
    }
    for (auto& [uri, key] : keys_) {
        if (key.fetch.get() != &fetch)
            continue;
        auto done = std::move(key.fetch);
        if (done->body().size() != 16) {
            fail(formatf("the key %s has %lld bytes, not 16", uri,
                         static_cast<long long>(done->body().size())));
            return;
        }
        key.key.emplace();
        std::copy(done->body().begin(), done->body().end(), key.key->begin());
        pump();
        return;
    }
    if (Item* item = itemOf(fetch)) {
        pull(*item);
        if (!item->complete)
            completeItem(*item);
    }
    pump(); // the next transfer may start now
}

void RPLHLSDataSource::fetchFailed(HlsFetch& fetch) {
    // What no retry can mend (a resource refused, a playlist that is not there) ends the item, a
    // live one too.
    const std::optional<RPLDataSourceError> cause = fetch.failure();
    if (&fetch == playlistFetch_.get()) {
        auto done = std::move(playlistFetch_);
        const std::string reason = formatf("%s: %s", done->request().url, done->failureReason());
        if (cause)
            fail(reason, cause->kind);
        else
            playlistFailed(reason, playlistFetchIsReload_);
        return;
    }
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (it->second.fetch.get() != &fetch)
            continue;
        const std::string uri = it->first;
        const std::string reason = fetch.failureReason();
        keys_.erase(it);
        if (!isLive() || cause) {
            fail(formatf("the key %s cannot be had: %s", uri, reason),
                 cause ? cause->kind : RPLDataSourceErrorKind::Transient);
            return;
        }
        // The segments that need it cannot be played: skipped, as failing segments are.
        for (auto& item : items_) {
            const auto& key = item.isInit ? item.init->key : item.segment.key;
            if (!item.complete && !item.fetch && key && key->uri == uri) {
                logf("HLS: segment %lld skipped: its key %s cannot be had (%s)", item.segment.sequence, uri,
                     reason);
                item.complete = true;
                item.headerDone = true;
            }
        }
        pump();
        return;
    }
    Item* item = itemOf(fetch);
    if (!item)
        return;
    if (!isLive() || cause) {
        fail(formatf("the segment %s cannot be had: %s", fetch.request().url, fetch.failureReason()),
             cause ? cause->kind : RPLDataSourceErrorKind::Transient);
        return;
    }
    logf("HLS: segment %lld (%s) skipped: %s", item->segment.sequence, fetch.request().url,
         fetch.failureReason());
    item->fetch.reset();
    item->bytes.clear();
    item->readPos = 0;
    item->decryptor.reset();
    item->complete = true;
    item->headerDone = true;
    if (item->isInit) {
        // Without its init section the segments that follow cannot be parsed: they go too, and
        // the next segment brings the init section again.
        const auto init = item->init;
        for (auto& other : items_)
            if (!other.isInit && other.segment.map == init && !other.complete) {
                if (other.fetch)
                    other.fetch->cancel();
                other.fetch.reset();
                other.bytes.clear();
                other.complete = true;
                other.headerDone = true;
            }
        lastInit_.reset();
    }
    pump();
}

// ---- The output stream ----

size_t RPLHLSDataSource::bufferedBytes() const {
    size_t total = 0;
    for (const auto& item : items_)
        total += item.bytes.size() - item.readPos;
    return total;
}

size_t RPLHLSDataSource::queuedSegments() const {
    return static_cast<size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item& i) { return !i.isInit; }));
}

void RPLHLSDataSource::enqueueSegments() {
    // The segment being read and at most kMaxSegmentsAhead after it.
    while (queuedSegments() < kMaxSegmentsAhead + 1) {
        const Segment* next = timeline_.next();
        if (!next)
            return;
        Segment segment = *next;
        timeline_.advance();
        if (segment.gap)
            continue;
        if (segment.key && segment.key->method == Key::Method::SampleAes) {
            fail(formatf("the segment %s is encrypted with SAMPLE-AES, which is not supported", segment.uri));
            return;
        }
        bool boundary = !atStreamStart_ && (segment.discontinuity || forceNewStream_);
        forceNewStream_ = false;
        if (boundary)
            lastInit_.reset();
        if (segment.map && !(lastInit_ && *lastInit_ == *segment.map)) {
            Item init;
            init.isInit = true;
            init.segment = segment;
            init.init = segment.map;
            // Another init section mid-stream begins a new stream just as a discontinuity does.
            init.startsNewStream = boundary || (!atStreamStart_ && lastInit_ != nullptr);
            init.hint = audio::kFileTypeMPEG4;
            init.headerDone = true;
            items_.push_back(std::move(init));
            lastInit_ = segment.map;
            boundary = false;
        }
        Item media;
        media.hint = hintFor(segment);
        media.headerDone = segment.map != nullptr; // fMP4 segments carry no tag to remove
        media.startsNewStream = boundary;
        media.segment = std::move(segment);
        items_.push_back(std::move(media));
        atStreamStart_ = false;
    }
}

bool RPLHLSDataSource::keyReady(const Key& key) {
    auto it = keys_.find(key.uri);
    if (it != keys_.end())
        return it->second.key.has_value();
    HlsFetch::Request request;
    request.url = key.uri;
    request.collect = true;
    request.maxBytes = 16;
    request.retry = isLive() ? RetryPolicy::kLiveSegment : RetryPolicy::kReconnect;
    keys_[key.uri].fetch = makeFetch(std::move(request));
    return false;
}

void RPLHLSDataSource::startNextFetch() {
    for (auto& item : items_) {
        if (item.complete)
            continue;
        if (item.fetch)
            return; // one transfer at a time, in stream order
        const auto& key = item.isInit ? item.init->key : item.segment.key;
        if (key && key->method == Key::Method::Aes128) {
            if (!keyReady(*key))
                return;
            const auto& bytes = *keys_[key->uri].key;
            item.decryptor = std::make_unique<HlsDecryptor>(
                bytes, key->iv ? *key->iv : HlsDecryptor::ivFromSequence(item.segment.sequence));
        }
        if (item.isInit) {
            const auto cached = std::find_if(initCache_.begin(), initCache_.end(),
                                             [&](const auto& entry) { return entry.first == *item.init; });
            if (cached != initCache_.end()) {
                item.bytes = cached->second;
                item.decryptor.reset();
                item.complete = true;
                continue;
            }
        }
        HlsFetch::Request request;
        request.url = item.isInit ? item.init->uri : item.segment.uri;
        request.range = item.isInit ? item.init->range : item.segment.range;
        request.maxBytes = kMaxSegmentBytes;
        // A live stream must not wait long for one segment; a finite one waits as long as it takes.
        request.retry = isLive() && !item.isInit ? RetryPolicy::kLiveSegment : RetryPolicy::kReconnect;
        request.stallTimeout =
            std::chrono::milliseconds(RetryPolicy::hlsStallTimeoutMs(timeline_.targetDurationSeconds()));
        item.fetch = makeFetch(std::move(request));
        return;
    }
}

void RPLHLSDataSource::pull(Item& item) {
    uint8_t chunk[kPullChunkBytes];
    while (item.fetch && !item.complete && item.fetch->hasBytesAvailable() &&
           bufferedBytes() < kMaxBufferedBytes) {
        const int32_t n = item.fetch->read(chunk, kPullChunkBytes);
        if (n <= 0)
            break;
        appendPlain(item, chunk, static_cast<size_t>(n));
        if (failed_)
            return;
    }
    if (item.fetch && item.fetch->isFinished() && !item.complete)
        completeItem(item);
}

void RPLHLSDataSource::appendPlain(Item& item, const uint8_t* data, size_t size) {
    if (item.decryptor) {
        if (!item.decryptor->update(data, size, item.bytes))
            fail(formatf("the segment %s could not be decrypted", item.segment.uri));
    } else {
        item.bytes.insert(item.bytes.end(), data, data + size);
    }
    if (item.headerDone)
        return;
    // Packed audio starts with an ID3 tag (its timestamp): removed, so the parser sees frames.
    if (item.bytes.size() < 10 && !item.complete)
        return;
    const uint64_t tagBytes = item.bytes.size() >= 10 ? audio::id3v2TagSize(item.bytes.data()) : 0;
    if (tagBytes == 0) {
        item.headerDone = true;
        return;
    }
    if (item.bytes.size() < tagBytes && !item.complete)
        return;
    item.title = audio::titleFromId3Tag(item.bytes.data(),
                                        static_cast<size_t>(std::min<uint64_t>(tagBytes, item.bytes.size())));
    item.bytes.erase(item.bytes.begin(), item.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(
                                                                  tagBytes, item.bytes.size())));
    item.headerDone = true;
}

void RPLHLSDataSource::completeItem(Item& item) {
    if (item.decryptor) {
        if (!item.decryptor->finish(item.bytes)) {
            if (!isLive()) {
                fail(formatf("the segment %s does not decrypt with its key", item.segment.uri));
                return;
            }
            logf("HLS: segment %lld skipped: it does not decrypt with its key", item.segment.sequence);
            item.bytes.clear();
            item.readPos = 0;
        }
        item.decryptor.reset();
    }
    item.complete = true;
    item.fetch.reset();
    if (!item.headerDone)
        appendPlain(item, nullptr, 0);
    item.headerDone = true;
    if (item.isInit) {
        if (initCache_.size() >= kMaxCachedInitSections)
            initCache_.erase(initCache_.begin());
        initCache_.emplace_back(*item.init, item.bytes);
    }
}

void RPLHLSDataSource::dropFinishedHead() {
    bool carryNewStream = false;
    while (!items_.empty()) {
        Item& head = items_.front();
        if (carryNewStream) {
            head.startsNewStream = true;
            carryNewStream = false;
        }
        const bool empty = head.readPos >= head.bytes.size();
        if (!head.complete || !head.headerDone || !empty)
            break;
        // A skipped part that was to begin a new stream hands that on to what follows it.
        carryNewStream = head.startsNewStream && !head.announced;
        items_.pop_front();
    }
    if (carryNewStream)
        forceNewStream_ = true;
    if (!items_.empty())
        hint_.store(items_.front().hint, std::memory_order_relaxed);
}

bool RPLHLSDataSource::hasBytesAvailable() {
    if (items_.empty() || failed_)
        return false;
    const Item& head = items_.front();
    return head.headerDone && head.readPos < head.bytes.size() && (!head.startsNewStream || head.announced);
}

int32_t RPLHLSDataSource::readIntoBuffer(uint8_t* buffer, int32_t size) {
    if (!buffer || size <= 0 || !hasBytesAvailable())
        return 0;
    Item& head = items_.front();
    // A segment's ID3 tag names the title from its first byte on.
    if (head.title) {
        if (*head.title != title_.title) {
            title_.title = *head.title;
            title_.position = position_.load(std::memory_order_relaxed);
            raiseMetadataChanged(this, title_);
        }
        head.title.reset();
    }
    const size_t n = std::min(static_cast<size_t>(size), head.bytes.size() - head.readPos);
    std::memcpy(buffer, head.bytes.data() + head.readPos, n);
    head.readPos += n;
    position_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    if (head.readPos > (256u << 10) && head.readPos > head.bytes.size() / 2) {
        head.bytes.erase(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.readPos));
        head.readPos = 0;
    }
    // The rest (more bytes, the next event) happens after this call has returned.
    if (!pumpQueued_ && loop_) {
        pumpQueued_ = true;
        auto self = sharedSelf();
        const uint64_t generation = generation_;
        loop_->perform([self, generation] {
            if (self->generation_ != generation || !self->loop_)
                return;
            self->pumpQueued_ = false;
            self->pump();
        });
    }
    return static_cast<int32_t>(n);
}

void RPLHLSDataSource::announceLater() {
    if (eventQueued_ || !loop_)
        return;
    eventQueued_ = true;
    auto self = sharedSelf();
    const uint64_t generation = generation_;
    loop_->perform([self, generation] {
        if (self->generation_ != generation || !self->loop_)
            return;
        self->eventQueued_ = false;
        if (!self->items_.empty()) {
            Item& head = self->items_.front();
            if (head.startsNewStream && !head.announced) {
                head.announced = true;
                self->raiseDiscontinuity(self.get());
                if (self->generation_ != generation)
                    return;
            }
        }
        if (self->hasBytesAvailable())
            self->raiseDataAvailable(self.get());
        else
            self->pump();
    });
}

void RPLHLSDataSource::pump() {
    if (!loop_ || failed_)
        return;
    enqueueSegments();
    if (failed_)
        return;
    startNextFetch();
    for (auto& item : items_) {
        if (item.fetch && !item.complete)
            pull(item);
        if (failed_)
            return;
    }
    startNextFetch(); // after a transfer that just completed
    dropFinishedHead();
    if (!items_.empty()) {
        const Item& head = items_.front();
        if ((head.startsNewStream && !head.announced && head.headerDone) || hasBytesAvailable())
            announceLater();
        return;
    }
    if (timeline_.atEnd() && !eofRaised_) {
        eofRaised_ = true;
        auto self = sharedSelf();
        const uint64_t generation = generation_;
        loop_->perform([self, generation] {
            if (self->generation_ == generation && self->loop_)
                self->raiseEof(self.get());
        });
    }
}

double RPLHLSDataSource::seekToTime(double target) {
    if (!timeline_.isFinite() || failed_)
        return -1;
    stopEverything();
    eofRaised_ = false;
    atStreamStart_ = true;
    forceNewStream_ = false;
    lastInit_.reset();
    const double landed = timeline_.positionAt(std::max(target, 0.0));
    pump();
    return landed;
}

} // namespace ondabar
