#include "datasources/hls/HlsFetch.h"

#include "datasources/RPLHTTPDataSource.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"

#include <algorithm>

namespace ondabar::hls {
namespace {

constexpr int32_t kChunkBytes = 16 * 1024;

} // namespace

std::shared_ptr<HlsFetch> HlsFetch::create(Request request, HlsFetchClient* client,
                                           std::shared_ptr<NetworkReachability> reachability) {
    return std::make_shared<HlsFetch>(std::move(request), client, std::move(reachability));
}

HlsFetch::HlsFetch(Request request, HlsFetchClient* client, std::shared_ptr<NetworkReachability> reachability)
    : request_(std::move(request))
    , client_(client)
    , reachability_(std::move(reachability))
    , retry_(request_.retry) {}

HlsFetch::~HlsFetch() {
    cancel();
}

void HlsFetch::start(const std::shared_ptr<RunLoop>& loop) {
    loop_ = loop;
    std::weak_ptr<HlsFetch> weakSelf = weak_from_this();
    const auto period = std::clamp(request_.stallTimeout / 4, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(1000));
    watchdog_ = loop_->scheduleTimer(period, true, [weakSelf](Timer&) {
        if (auto self = weakSelf.lock())
            self->watchdogTick();
    });
    // The first attempt goes out whatever the network looks like; only retries wait for it.
    ++attempts_;
    openAttempt();
}

void HlsFetch::cancel() {
    client_ = nullptr;
    closeAttempt();
    if (retryTimer_)
        retryTimer_->invalidate();
    if (watchdog_)
        watchdog_->invalidate();
    retryTimer_.reset();
    watchdog_.reset();
}

void HlsFetch::networkChanged() {
    if (!waitingForNetwork_ || !client_)
        return;
    waitingForNetwork_ = false;
    if (retryTimer_)
        retryTimer_->invalidate();
    ++attempts_;
    openAttempt();
}

void HlsFetch::openAttempt() {
    if (!loop_ || finished_ || failed_)
        return;
    if (!request_.resume) {
        received_ = 0;
        body_.clear();
    }
    // Where this attempt starts in the resource, and where the part we want ends.
    const int64_t begin = (request_.range ? request_.range->offset : 0) + received_;
    RPLHTTPDataSource::HeaderFields headers;
    if (request_.range)
        headers["Range"] =
            formatf("bytes=%lld-%lld", begin, request_.range->offset + request_.range->length - 1);
    else if (begin > 0)
        headers["Range"] = formatf("bytes=%lld-", begin);
    skipBytes_ = begin; // until the response says it starts there
    responseChecked_ = false;
    lastProgressMs_ = monotonicMs();
    http_ = std::make_shared<RPLHTTPDataSource>(request_.url, std::move(headers));
    if (!request_.additionalCaFilePath.empty())
        http_->setAdditionalCaFilePath(request_.additionalCaFilePath);
    http_->setDelegate(this);
    http_->registerForEvents(loop_);
    http_->seekToOffset(0);
}

void HlsFetch::closeAttempt() {
    if (!http_)
        return;
    auto http = std::move(http_);
    http->setDelegate(nullptr);
    http->unregisterForEvents();
    http->close();
}

int64_t HlsFetch::expectedBytes() const {
    if (request_.range)
        return request_.range->length;
    return total_;
}

bool HlsFetch::checkResponse() {
    if (responseChecked_)
        return true;
    const uint32_t status = http_->httpStatusCode();
    lastStatus_ = status;
    if (http_->effectiveUrl())
        effectiveUrl_ = *http_->effectiveUrl();
    if (status == 206) {
        skipBytes_ = 0; // the range as asked
        if (!request_.range && http_->length() > 0)
            total_ = http_->length();
    } else {
        // A whole body: whatever precedes the wanted bytes is skipped (kept from openAttempt).
        if (!request_.range && http_->length() > 0)
            total_ = http_->length();
    }
    responseChecked_ = true;
    if (expectedBytes() > static_cast<int64_t>(request_.maxBytes)) {
        giveUp(formatf("%lld bytes, more than the %lld allowed", expectedBytes(),
                       static_cast<long long>(request_.maxBytes)));
        return false;
    }
    return true;
}

int32_t HlsFetch::read(uint8_t* buffer, int32_t size) {
    if (!http_ || finished_ || failed_ || size <= 0)
        return 0;
    if (!checkResponse())
        return 0;
    uint8_t scratch[kChunkBytes];
    while (skipBytes_ > 0 && http_->hasBytesAvailable()) {
        const auto n =
            http_->readIntoBuffer(scratch, static_cast<int32_t>(std::min<int64_t>(skipBytes_, kChunkBytes)));
        if (n <= 0)
            break;
        skipBytes_ -= n;
        lastProgressMs_ = monotonicMs();
    }
    if (skipBytes_ > 0)
        return 0;
    int64_t limit = size;
    if (const int64_t expected = expectedBytes(); expected >= 0)
        limit = std::min(limit, expected - received_);
    if (limit <= 0) {
        finish();
        return 0;
    }
    const int32_t n = http_->readIntoBuffer(buffer, static_cast<int32_t>(limit));
    if (n < 0) {
        attemptFailed("the transfer failed");
        return 0;
    }
    if (n == 0)
        return 0;
    received_ += n;
    lastProgressMs_ = monotonicMs();
    retry_.dataArrived();
    if (received_ > static_cast<int64_t>(request_.maxBytes)) {
        giveUp(formatf("more than the %lld bytes allowed", static_cast<long long>(request_.maxBytes)));
        return n;
    }
    if (const int64_t expected = expectedBytes(); expected >= 0 && received_ >= expected)
        finish();
    return n;
}

bool HlsFetch::hasBytesAvailable() const {
    return http_ && !finished_ && http_->hasBytesAvailable();
}

void HlsFetch::collectAvailable() {
    uint8_t chunk[kChunkBytes];
    while (http_ && !finished_ && !failed_) {
        const int32_t n = read(chunk, kChunkBytes);
        if (n <= 0)
            break;
        body_.insert(body_.end(), chunk, chunk + n);
    }
}

void HlsFetch::dataSourceDataAvailable(RPLDataSource* dataSource) {
    if (!http_ || dataSource != http_.get())
        return;
    auto self = shared_from_this();
    if (request_.collect) {
        collectAvailable();
        return;
    }
    if (client_)
        client_->fetchHasBytes(*this);
}

void HlsFetch::dataSourceErrorOccured(RPLDataSource* dataSource) {
    if (!http_ || dataSource != http_.get())
        return;
    auto self = shared_from_this();
    const uint32_t status = http_->httpStatusCode();
    lastStatus_ = status;
    const auto& error = http_->error();
    const std::string reason = error ? error->reason : std::string("the transfer failed");
    // A refusal is never tried again; a final error ends only an item's first request, before
    // any byte (a segment missing for a moment is retried like any fault).
    if (RetryPolicy::endsTheItem(error, !request_.firstOfItem || received_ > 0)) {
        failure_ = error;
        giveUp(reason);
        return;
    }
    attemptFailed(reason);
}

void HlsFetch::dataSourceEof(RPLDataSource* dataSource) {
    if (!http_ || dataSource != http_.get())
        return;
    auto self = shared_from_this();
    if (http_->httpStatusCode() == 416) {
        giveUp("the byte range lies beyond the resource");
        return;
    }
    if (request_.collect)
        collectAvailable();
    if (finished_ || failed_)
        return;
    const int64_t expected = expectedBytes();
    if (expected >= 0 && received_ < expected) {
        attemptFailed(formatf("the body ended after %lld of %lld bytes", received_, expected));
        return;
    }
    finish();
}

void HlsFetch::watchdogTick() {
    if (!http_ || finished_ || failed_)
        return;
    if (http_->hasBytesAvailable()) {
        lastProgressMs_ = monotonicMs(); // bytes wait for the reader: not a stall
        return;
    }
    if (request_.readerProbe)
        if (const auto level = request_.readerProbe())
            lastProgressMs_ = std::max(lastProgressMs_, level->readerResumedMs);
    const uint64_t now = monotonicMs();
    if (now - lastProgressMs_ >= static_cast<uint64_t>(request_.stallTimeout.count()))
        attemptFailed(formatf("no data for %lld ms", static_cast<long long>(now - lastProgressMs_)));
}

void HlsFetch::attemptFailed(const std::string& reason) {
    closeAttempt();
    if (finished_ || failed_)
        return;
    if (retry_.exhausted()) {
        giveUp(formatf("%s (%d attempts)", reason, attempts_));
        return;
    }
    const int32_t delayMs = retry_.nextDelayMs();
    // A fetch with few attempts is reported once, by its owner, when it gives up.
    if (request_.retry.maxAttempts == 0)
        logf("HLS: %s: %s; retrying in %d ms", request_.url, reason, delayMs);
    std::weak_ptr<HlsFetch> weakSelf = weak_from_this();
    retryTimer_ = loop_->scheduleTimer(std::chrono::milliseconds(delayMs), false, [weakSelf](Timer&) {
        auto self = weakSelf.lock();
        if (!self || !self->client_)
            return;
        if (self->reachability_ && !self->reachability_->isReachable()) {
            // Not the resource's fault: wait for the network, without counting an attempt.
            self->waitingForNetwork_ = true;
            self->retryTimer_ = self->loop_->scheduleTimer(
                std::chrono::milliseconds(RetryPolicy::kNetworkBackstopMs), false, [weakSelf](Timer&) {
                    if (auto again = weakSelf.lock()) {
                        again->waitingForNetwork_ = true;
                        again->networkChanged();
                    }
                });
            return;
        }
        ++self->attempts_;
        self->openAttempt();
    });
}

void HlsFetch::giveUp(const std::string& reason) {
    if (finished_ || failed_)
        return;
    failed_ = true;
    failureReason_ = reason;
    closeAttempt();
    if (watchdog_)
        watchdog_->invalidate();
    notifyLater(&HlsFetchClient::fetchFailed);
}

void HlsFetch::finish() {
    if (finished_ || failed_)
        return;
    finished_ = true;
    closeAttempt();
    if (watchdog_)
        watchdog_->invalidate();
    notifyLater(&HlsFetchClient::fetchFinished);
}

void HlsFetch::notifyLater(void (HlsFetchClient::*event)(HlsFetch&)) {
    if (!loop_)
        return;
    std::weak_ptr<HlsFetch> weakSelf = weak_from_this();
    loop_->perform([weakSelf, event] {
        if (auto self = weakSelf.lock(); self && self->client_)
            (self->client_->*event)(*self);
    });
}

} // namespace ondabar::hls
