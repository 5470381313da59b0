#include "datasources/RPLHTTPDataSource.h"

#include "platform/HttpStatusText.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/audio/AudioTypes.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_map>

namespace ondabar {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The integer value of a text: leading white space skipped, an optional sign, the decimal digits
// that follow; 0 when there are none. Values beyond the 64-bit range saturate.
int64_t integerValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        if (value > (kMax - digit) / 10) {
            value = kMax;
            continue;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// A status code taken from a text: a value that is not a valid unsigned 32-bit number counts as
// the largest one, so the request fails rather than letting unknown bytes through.
uint32_t statusCodeValue(std::string_view text) {
    const int64_t value = integerValue(text);
    if (value < 0 || value > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// A length taken from a header: negative values mean nothing (0, not known).
int64_t lengthValue(std::string_view text) {
    return std::max<int64_t>(integerValue(text), 0);
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t next = text.find(separator, start);
        parts.push_back(
            text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos)
            return parts;
        start = next + 1;
    }
}

// Sets a request field, replacing one of the same name (names compare without regard to case,
// as HTTP does).
void setField(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name,
              std::string value) {
    for (auto& [fieldName, fieldValue] : fields) {
        if (equalsIgnoringCase(fieldName, name)) {
            fieldName = name;
            fieldValue = std::move(value);
            return;
        }
    }
    fields.emplace_back(name, std::move(value));
}

// A status that no other attempt at the resource can mend: it is not there, or not for us.
RPLDataSourceErrorKind errorKindOfStatus(uint32_t status) {
    switch (status) {
    case 401:
    case 403:
    case 404:
    case 410:
        return RPLDataSourceErrorKind::Final;
    default:
        return RPLDataSourceErrorKind::Transient;
    }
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

// The media type of a Content-Type value, without its parameters, lower case; empty unless it is
// a plain token/token (outside text must not reach a message unchecked).
std::string mediaTypeOf(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty() || value.size() > 64 || value.find('/') == std::string_view::npos)
        return {};
    std::string type;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && std::string_view("!#$&^_.+-/").find(c) == std::string_view::npos)
            return {};
        type.push_back(static_cast<char>(std::tolower(u)));
    }
    return type;
}

bool hasHttpsScheme(std::string_view url) {
    const size_t colon = url.find(':');
    return colon != std::string_view::npos && equalsIgnoringCase(url.substr(0, colon), "https");
}

} // namespace

uint32_t RPLHTTPDataSource::audioFileTypeHintFromMimeType(std::optional<std::string_view> mimeType) {
    // Built once, on first use; function-local statics are initialised thread-safely.
    static const std::unordered_map<std::string_view, uint32_t> table = {
        {"audio/mp3", audio::kFileTypeMP3},
        {"audio/mpg", audio::kFileTypeMP3},
        {"audio/mpeg", audio::kFileTypeMP3},
        {"audio/wav", audio::kFileTypeWAVE},
        {"audio/x-wav", audio::kFileTypeWAVE},
        {"audio/vnd.wav", audio::kFileTypeWAVE},
        {"audio/aifc", audio::kFileTypeAIFC},
        {"audio/aiff", audio::kFileTypeAIFF},
        {"audio/x-m4a", audio::kFileTypeM4A},
        {"audio/m4a", audio::kFileTypeM4A},
        {"audio/x-mp4", audio::kFileTypeMPEG4},
        {"audio/mp4", audio::kFileTypeMPEG4},
        {"video/mp4", audio::kFileTypeMPEG4},
        {"audio/aac", audio::kFileTypeADTS},
        {"audio/aacp", audio::kFileTypeADTS},
        {"audio/caf", audio::kFileTypeCAF},
        {"audio/x-caf", audio::kFileTypeCAF},
        {"audio/ac3", audio::kFileTypeAC3},
        {"audio/3gp", audio::kFileType3GP},
        {"video/3gp", audio::kFileType3GP},
        {"audio/3gpp", audio::kFileType3GP},
        {"video/3gpp", audio::kFileType3GP},
        {"audio/3gp2", audio::kFileType3GP2},
        {"video/3gp2", audio::kFileType3GP2},
        // Containers that Linux users and streaming stations use beyond the classic table.
        {"audio/ogg", audio::kFileTypeOgg},
        {"application/ogg", audio::kFileTypeOgg},
        {"audio/opus", audio::kFileTypeOgg},
        {"audio/flac", audio::kFileTypeFLAC},
        {"audio/x-flac", audio::kFileTypeFLAC},
    };
    if (!mimeType)
        return 0;
    const auto it = table.find(*mimeType);
    return it == table.end() ? 0 : it->second;
}

RPLHTTPDataSource::RPLHTTPDataSource(std::string url)
    : RPLHTTPDataSource(UrlProvider([url = std::move(url)] { return Url(url); })) {}

RPLHTTPDataSource::RPLHTTPDataSource(std::string url, HeaderFields httpRequestHeaders)
    : RPLHTTPDataSource(std::move(url)) {
    requestHeaders_ = std::move(httpRequestHeaders);
}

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
    const int32_t serial = ++requestSerialNumber_;
    auto self = std::static_pointer_cast<RPLHTTPDataSource>(weak_from_this().lock());
    if (!self || !asyncUrlProvider_)
        return; // a source not owned by a shared reference cannot be opened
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
    while (bytesToSkip_ > 0 && stream() && stream()->hasBytesAvailable()) {
        const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(bytesToSkip_, sizeof scratch));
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
    if (!skipPendingBytes())
        return 0;
    const int32_t result = readAudio(buffer, size);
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

void RPLHTTPDataSource::evaluateStreamFields() {
    std::optional<int64_t> interval;
    bool liveField = false;
    if (httpHeaders_) {
        for (const auto& [name, value] : *httpHeaders_) {
            const std::string_view n(name);
            if (n.size() > 4 &&
                (equalsIgnoringCase(n.substr(0, 4), "icy-") || equalsIgnoringCase(n.substr(0, 4), "ice-")))
                liveField = true;
            if (equalsIgnoringCase(n, "icy-metaint"))
                interval = integerValue(value);
        }
    }
    icyDemuxer_.reset();
    responseStart_ = position();
    if (interval && *interval > 0 && *interval <= std::numeric_limits<int32_t>::max()) {
        icyDemuxer_.emplace(static_cast<uint32_t>(*interval));
        // A length would count the metadata too; positions count audio only.
        if (httpStatusCode_ == 200 && seekStart_ == 0)
            fileLength_ = 0;
    } else if (interval) {
        logf("ignoring a metadata interval of %lld bytes", static_cast<long long>(*interval));
    }
    liveStream_ = length() == 0 && (icyStatusLine_ || liveField);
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

void RPLHTTPDataSource::dataAvailable() {
    if (!stream() || requestConcluded_)
        return;
    if (httpStatusCode_ != 0) {
        RPLCoreFoundationDataSource::dataAvailable();
        return;
    }
    if (parseHttpHeader() && hasBytesAvailable())
        RPLCoreFoundationDataSource::dataAvailable();
}

bool RPLHTTPDataSource::parseHttpHeader() {
    if (const HttpResponse* response = stream() ? httpStream()->response() : nullptr;
        response && !effectiveUrl_ && !response->effectiveUrl.empty())
        effectiveUrl_ = response->effectiveUrl;
    // The response as the platform parsed it.
    if (!httpHeaderNotAvailable_) {
        if (const HttpResponse* response = stream() ? httpStream()->response() : nullptr) {
            HeaderFields fields;
            for (const auto& [name, value] : response->headerFields)
                fields[name] = value;
            httpHeaders_ = std::move(fields);
            if (!httpHeaders_->empty())
                httpStatusCode_ = response->statusCode;
            else
                httpHeaderNotAvailable_ = true;
        }
    }

    // A header at the start of the body.
    if (httpHeaderNotAvailable_) {
        if (iceHeaderSearchComplete_ && !iceHeaderAvailable_)
            return true;
        if (!iceHeaderSearchComplete_) {
            if (!iceHeaderData_) {
                iceHeaderData_.emplace();
                iceHeaderData_->reserve(1024);
            }
            auto& data = *iceHeaderData_;
            while (stream() && stream()->hasBytesAvailable()) {
                uint8_t byte;
                if (RPLCoreFoundationDataSource::readIntoBuffer(&byte, 1) <= 0)
                    break;
                data.push_back(byte);
                const size_t n = data.size();
                if ((n >= 2 && data[n - 1] == '\n' && data[n - 2] == '\n') ||
                    (n >= 4 && data[n - 1] == '\n' && data[n - 2] == '\r' && data[n - 3] == '\n' &&
                     data[n - 4] == '\r')) {
                    iceHeaderAvailable_ = true;
                    iceHeaderSearchComplete_ = true;
                    break;
                }
                const bool headerLike = n >= 4 && (std::equal(data.begin(), data.begin() + 4, "ICY ") ||
                                                   std::equal(data.begin(), data.begin() + 4, "HTTP"));
                const bool tooLong = n >= kMaxBodyHeaderBytes;
                if ((n >= 4 && !headerLike) || tooLong) {
                    if (tooLong)
                        logf("body header not ended within %lld bytes; passing its bytes on as audio",
                             static_cast<long long>(kMaxBodyHeaderBytes));
                    iceHeaderAvailable_ = false;
                    iceHeaderSearchComplete_ = true;
                    if (prefixBytes_) {
                        prefixBytes_->insert(prefixBytes_->end(), data.begin(), data.end());
                    } else {
                        prefixBytes_ = std::move(data);
                        prefixBytesRead_ = 0;
                    }
                    iceHeaderData_.reset();
                    return true;
                }
            }
            if (!iceHeaderSearchComplete_)
                return false;
        }
        httpHeaders_ = parseIceHeader(iceHeaderData_ ? *iceHeaderData_ : std::vector<uint8_t>());
        iceHeaderData_.reset();
    }

    // Evaluate the fields and the status.
    auto field = [this](const char* name, const char* lowerName) -> std::optional<std::string_view> {
        if (!httpHeaders_)
            return std::nullopt;
        if (auto it = httpHeaders_->find(name); it != httpHeaders_->end())
            return std::string_view(it->second);
        if (auto it = httpHeaders_->find(lowerName); it != httpHeaders_->end())
            return std::string_view(it->second);
        return std::nullopt;
    };
    if (field("Accept-Ranges", "accept-ranges"))
        supportsSeek_ = true;

    if (httpStatusCode_ == 200) {
        if (seekStart_ == 0) {
            const auto contentLength = field("Content-Length", "content-length");
            fileLength_ = contentLength ? lengthValue(*contentLength) : 0;
        } else if (rangeRequested_ && fileLength_ > 0) {
            // The server ignored the range and sends the resource from its first byte: the
            // bytes before the requested offset are skipped so the position stays true, and
            // later requests ask for no range.
            bytesToSkip_ = seekStart_;
            rangesIgnored_ = true;
        }
        const auto contentType = field("Content-Type", "content-type");
        if (const uint32_t hint = audioFileTypeHintFromMimeType(contentType))
            audioFileTypeHint_ = hint;
        contentType_ = contentType ? mediaTypeOf(*contentType) : std::string();
        evaluateStreamFields();
        return true;
    }
    if (httpStatusCode_ == 206) {
        if (const auto contentRange = field("Content-Range", "content-range")) {
            const auto parts = splitAt(*contentRange, '/');
            if (parts.size() == 2)
                fileLength_ = lengthValue(parts[1]);
        }
        evaluateStreamFields();
        return true;
    }
    if (httpStatusCode_ == 416) {
        seekStart_ = length();
        relativePosition_ = 0;
        eof();
        requestConcluded_ = true;
        return false;
    }
    if (httpStatusCode_ < 300) {
        evaluateStreamFields();
        return true;
    }
    setError(errorKindOfStatus(httpStatusCode_), describeHttpStatus(static_cast<int>(httpStatusCode_)));
    errorOccured();
    requestConcluded_ = true;
    return false;
}

RPLHTTPDataSource::HeaderFields RPLHTTPDataSource::parseIceHeader(const std::vector<uint8_t>& headerData) {
    HeaderFields fields;
    httpHeaders_ = HeaderFields();
    icyStatusLine_ = false;
    if (!isValidUtf8(headerData))
        return fields;
    const std::string_view text(reinterpret_cast<const char*>(headerData.data()), headerData.size());
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.empty())
            continue;
        if (line.starts_with("ICY ")) {
            icyStatusLine_ = true;
            const auto parts = splitAt(line, ' ');
            if (parts.size() >= 2)
                httpStatusCode_ = statusCodeValue(parts[1]);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        fields[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
    return fields;
}

} // namespace ondabar
