#include "datasources/RPLHTTPDataSource.h"

#include "datasources/TextEncoding.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

#include <algorithm>

namespace ondabar {

namespace {

// Sets a request field, replacing one of the same name (names compare without regard to case,
// as HTTP does).
void setField(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name,
              std::string value) {
    for (auto& [fieldName, fieldValue] : fields) {
        if (equalsIgnoringAsciiCase(fieldName, name)) {
            fieldName = name;
            fieldValue = std::move(value);
            return;
        }
    }
    fields.emplace_back(name, std::move(value));
}

RPLDataSourceErrorKind errorKindOfFailure(HttpFailureCause cause) {
    switch (cause) {
    case HttpFailureCause::RedirectLoop:
    case HttpFailureCause::SchemeRefused:
        return RPLDataSourceErrorKind::Refused;
    case HttpFailureCause::LibraryMissing:
    case HttpFailureCause::MalformedUrl:
    case HttpFailureCause::HostNotFound:
    case HttpFailureCause::TlsCertificate:
    case HttpFailureCause::HeaderTooLarge:
        return RPLDataSourceErrorKind::Final;
    default:
        return RPLDataSourceErrorKind::Transient;
    }
}

bool hasHttpsScheme(std::string_view url) {
    const size_t colon = url.find(':');
    return colon != std::string_view::npos && equalsIgnoringAsciiCase(url.substr(0, colon), "https");
}

} // namespace

// The constructors delegate in a chain: a fixed URL becomes a provider, and a provider becomes an
// asynchronous one that answers at once. openForSeek() therefore has a single form to deal with.
RPLHTTPDataSource::RPLHTTPDataSource(std::string url)
    : RPLHTTPDataSource(UrlProvider([url = std::move(url)] { return Url(url); })) {}

RPLHTTPDataSource::RPLHTTPDataSource(std::string url, HeaderFields httpRequestHeaders)
    : RPLHTTPDataSource(std::move(url)) {
    requestHeaders_ = std::move(httpRequestHeaders);
}

// An empty provider function answers with an empty Url instead of being called, which would throw;
// openRequest() then stops without opening anything.
RPLHTTPDataSource::RPLHTTPDataSource(UrlProvider urlProvider)
    : RPLHTTPDataSource(AsyncUrlProvider(
          [urlProvider = std::move(urlProvider)](RPLHTTPDataSource*, bool, const UrlCompletion& completion) {
              completion(urlProvider ? urlProvider() : Url());
          })) {}

RPLHTTPDataSource::RPLHTTPDataSource(AsyncUrlProvider asyncUrlProvider)
    : asyncUrlProvider_(std::move(asyncUrlProvider)) {}

RPLHTTPDataSource::~RPLHTTPDataSource() {
    logf("RPLHTTPDataSource dealloc");
}

std::string RPLHTTPDataSource::description() const {
    return formatf("HTTP data source with file length: %lld and position: %lld", length(), position());
}

std::shared_ptr<HttpStream> RPLHTTPDataSource::makeStream(const HttpRequest& request) {
    return HttpReadStream::create(request);
}

void RPLHTTPDataSource::open() {
    openForSeek(false);
}

void RPLHTTPDataSource::openForSeek(bool forSeek) {
    // Each open takes a new number, which makes answers to earlier opens stale. If open() took 1
    // and a seek took 2 before the provider answered, the late answer for 1 is dropped in
    // openRequest().
    const int32_t serial = ++requestSerialNumber_;
    auto self = std::static_pointer_cast<RPLHTTPDataSource>(weak_from_this().lock());
    if (!self || !asyncUrlProvider_)
        return; // a source not owned by a shared reference cannot be opened
    // The completion holds a strong reference, so the source stays alive for as long as the
    // provider keeps the completion, even if the answer comes much later.
    asyncUrlProvider_(this, forSeek, [self, serial](Url url) { self->openRequest(serial, std::move(url)); });
}

HttpRequest RPLHTTPDataSource::buildRequest() const {
    HttpRequest request;
    request.url = *currentUrl_;
    if (seekStart_ > 0 && rangesHonoured())
        setField(request.headerFields, "Range", formatf("bytes=%lld-", seekStart_));
    if (requestHeaders_)
        for (const auto& [name, value] : *requestHeaders_)
            setField(request.headerFields, name, value);
    setField(request.headerFields, "Accept", "*/*");
    // Metadata blocks would make byte offsets differ from audio offsets: a request for a range
    // asks for none.
    const bool ranged = request.headerField("Range").has_value();
    setField(request.headerFields, "Icy-MetaData", ranged ? "0" : "1");
    if (hasHttpsScheme(request.url))
        request.tls = HttpTlsSettings{additionalCaFilePath_};
    return request;
}

void RPLHTTPDataSource::openRequest(int32_t serial, Url url) {
    if (serial != requestSerialNumber_)
        return;
    currentUrl_ = std::move(url);
    if (!currentUrl_)
        return;
    if (stream())
        closeKeepingRunLoop();
    HttpRequest request = buildRequest();
    rangeRequested_ = request.headerField("Range").has_value();
    requestConcluded_ = false;
    if (seekStart_ > 0 && rangesHonoured())
        discontinuous_ = 1;
    // A source whose first response carried its header in the body (an ICY status line) looks
    // for that header again in every new response, so it never reaches the reader as audio.
    if (httpHeaderNotAvailable_ && iceHeaderAvailable_) {
        iceHeaderSearchComplete_ = false;
        iceHeaderAvailable_ = false;
        iceHeaderData_.reset();
    }
    icyDemuxer_.reset();
    returnedAudio_.clear();
    endHeldBack_ = false;
    effectiveUrl_.reset();
    auto newStream = makeStream(request);
    currentRequest_ = std::move(request);
    if (!newStream) {
        setError(RPLDataSourceErrorKind::Transient, "the request could not be made");
        errorOccured();
        return;
    }
    setStream(std::move(newStream));
    reregisterForEvents();
    httpStatusCode_ = 0;
    if (stream()->open()) {
        setIsInErrorState(false);
        return;
    }
    const auto failure = httpStream()->failure();
    closeKeepingRunLoop();
    setError(failure ? errorKindOfFailure(failure->cause) : RPLDataSourceErrorKind::Transient,
             failure ? describeHttpFailure(*failure) : std::string("the request could not be opened"));
    errorOccured();
}

void RPLHTTPDataSource::closeKeepingRunLoop() {
    // The loop is taken out before the base class closes and set again afterwards, so a following
    // openRequest() can register its new stream on it.
    auto loop = eventsRunLoop();
    RPLCoreFoundationDataSource::close();
    setEventsRunLoop(std::move(loop));
}

void RPLHTTPDataSource::seekToOffset(int64_t offset) {
    closeKeepingRunLoop();
    relativePosition_ = 0;
    seekStart_ = std::max<int64_t>(offset, 0);
    setIsInErrorState(false);
    bytesToSkip_ = 0;
    if (rangesHonoured() || seekStart_ == 0) {
        openForSeek(true);
    } else if (fileLength_ > 0) {
        // The server does not serve ranges: the resource again from its first byte, the bytes
        // before the offset dropped.
        bytesToSkip_ = seekStart_;
        openForSeek(true);
    }
}

void RPLHTTPDataSource::reconnect() {
    closeKeepingRunLoop();
    const int64_t resumeAt = position();
    if (rangesHonoured() || resumeAt == 0 || fileLength_ > 0) {
        seekToOffset(resumeAt);
        return;
    }
    // A live stream without range support: reopened from its start, its new bytes follow on.
    relativePosition_ = 0;
    seekStart_ = resumeAt;
    setIsInErrorState(false);
    bytesToSkip_ = 0;
    openForSeek(true);
}

int32_t RPLHTTPDataSource::readIntoBuffer(uint8_t* buffer, int32_t size) {
    return privateReadIntoBuffer(buffer, size);
}

bool RPLHTTPDataSource::skipPendingBytes() {
    uint8_t scratch[16 * 1024];
    // Takes only what the stream holds now and never waits; the remainder is left for the next
    // read. A skip of 40000 goes in chunks of 16384, 16384 and 7232 when the bytes are all there.
    while (bytesToSkip_ > 0 && stream() && stream()->hasBytesAvailable()) {
        const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(bytesToSkip_, sizeof scratch));
        // Goes through readAudio() so the count is in audio bytes, as positions are; metadata met
        // on the way is still taken out and raised.
        const int32_t n = readAudio(scratch, chunk);
        if (n <= 0)
            break;
        bytesToSkip_ -= n;
    }
    return bytesToSkip_ == 0;
}

int32_t RPLHTTPDataSource::privateReadIntoBuffer(uint8_t* buffer, int32_t size) {
    if (size <= 0 || !buffer)
        return 0;
    // Bytes collected in a header search that found no header come first, as they precede what the
    // stream still holds. A read that empties them returns a short count instead of going on to
    // the stream.
    if (prefixBytes_) {
        const int64_t left = static_cast<int64_t>(prefixBytes_->size()) - prefixBytesRead_;
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(size, left));
        std::copy_n(prefixBytes_->begin() + prefixBytesRead_, n, buffer);
        prefixBytesRead_ += n;
        if (prefixBytesRead_ >= static_cast<int64_t>(prefixBytes_->size())) {
            prefixBytes_.reset();
            prefixBytesRead_ = 0;
        }
        return n;
    }
    // Returns 0 while unwanted bytes remain, so the reader never gets audio from before the
    // requested offset.
    if (!skipPendingBytes())
        return 0;
    const int32_t result = readAudio(buffer, size);
    // Errors are negative and pass through without moving the position.
    if (result >= 0)
        relativePosition_ += result;
    return result;
}

bool RPLHTTPDataSource::hasBytesAvailable() {
    return !returnedAudio_.empty() || RPLCoreFoundationDataSource::hasBytesAvailable();
}

int32_t RPLHTTPDataSource::readAudio(uint8_t* buffer, int32_t size) {
    if (!returnedAudio_.empty()) {
        const size_t n = std::min(returnedAudio_.size(), static_cast<size_t>(size));
        std::copy_n(returnedAudio_.begin(), n, buffer);
        returnedAudio_.erase(returnedAudio_.begin(), returnedAudio_.begin() + static_cast<std::ptrdiff_t>(n));
        // This read did not touch the stream, so the stream raises nothing for what is left.
        announceUnseenBytes();
        return static_cast<int32_t>(n);
    }
    for (;;) {
        const int32_t n = RPLCoreFoundationDataSource::readIntoBuffer(buffer, size);
        if (n <= 0 || !icyDemuxer_)
            return n;
        metadataBlocks_.clear();
        metadataBlockOffsets_.clear();
        const bool wasPassingThrough = icyDemuxer_->passingThrough();
        const bool hadSkipped = icyDemuxer_->skippedBlockCount() > 0;
        const auto audio = static_cast<int32_t>(
            icyDemuxer_->demux(buffer, static_cast<size_t>(n), metadataBlocks_, &metadataBlockOffsets_));
        if (!hadSkipped && icyDemuxer_->skippedBlockCount() > 0)
            logf("skipping a metadata block that is not metadata text (and any more of this answer)");
        if (icyDemuxer_->passingThrough() && !wasPassingThrough) {
            logf(
                "the stream announced metadata every %lld bytes but carries none; its bytes pass on as audio",
                static_cast<long long>(icyDemuxer_->metadataInterval()));
            returnedAudio_ = icyDemuxer_->takeReturnedAudio();
            // The stream raises no event for bytes it no longer holds.
            if (!returnedAudio_.empty())
                announceUnseenBytes();
        }
        // The bytes this call hands out begin at the current position (a pass that found only
        // blocks hands out nothing, so its blocks sit there too).
        for (size_t i = 0; i < metadataBlocks_.size(); ++i)
            handleMetadataBlock(metadataBlocks_[i],
                                position() + static_cast<int64_t>(metadataBlockOffsets_[i]));
        if (audio > 0 || !stream() || !RPLCoreFoundationDataSource::hasBytesAvailable())
            return audio;
    }
}

void RPLHTTPDataSource::handleMetadataBlock(std::span<const uint8_t> block, int64_t position) {
    const auto fields = parseIcyMetadataBlock(block);
    if (!fields)
        return;
    RPLStreamMetadata next = metadata_;
    if (fields->title)
        next.title = *fields->title;
    if (fields->url)
        next.url = *fields->url;
    if (next.title == metadata_.title && next.url == metadata_.url)
        return;
    // A response's first block names what its audio has been from its first byte; a later one
    // begins where it sits.
    const bool firstOfResponse = icyDemuxer_ && position - responseStart_ == icyDemuxer_->metadataInterval();
    next.position = firstOfResponse ? responseStart_ : position;
    metadata_ = std::move(next);
    raiseMetadataChanged(this, metadata_);
}

uint64_t RPLHTTPDataSource::lastIncomingActivityMs() {
    if (stream())
        if (const auto activity = httpStream()->lastActivityMs())
            lastActivityMs_ = std::max(lastActivityMs_, *activity);
    return lastActivityMs_;
}

void RPLHTTPDataSource::announceUnseenBytes() {
    if (announcementQueued_ || !eventsRunLoop())
        return;
    announcementQueued_ = true;
    std::weak_ptr<RPLDataSource> weakSelf = weak_from_this();
    eventsRunLoop()->perform([weakSelf] {
        auto self = std::static_pointer_cast<RPLHTTPDataSource>(weakSelf.lock());
        if (!self)
            return;
        self->announcementQueued_ = false;
        if (!self->stream() || self->requestConcluded_)
            return;
        if (self->hasBytesAvailable()) {
            self->RPLCoreFoundationDataSource::dataAvailable();
        } else if (self->endHeldBack_) {
            self->endHeldBack_ = false;
            self->RPLCoreFoundationDataSource::eof();
        }
    });
}

void RPLHTTPDataSource::eof() {
    if (requestConcluded_)
        return;
    // The stream's end comes after the audio handed back from its bytes: it is reported once the
    // reader has taken them (the read that takes the last one announces it).
    if (!returnedAudio_.empty()) {
        endHeldBack_ = true;
        return;
    }
    RPLCoreFoundationDataSource::eof();
}

void RPLHTTPDataSource::errorOccured() {
    if (requestConcluded_)
        return;
    // A failed transfer says why; a failure found in the response (its status) was recorded
    // before this was called.
    if (const auto failure = stream() ? httpStream()->failure() : std::nullopt)
        setError(errorKindOfFailure(failure->cause), describeHttpFailure(*failure));
    RPLCoreFoundationDataSource::errorOccured();
}

} // namespace ondabar
