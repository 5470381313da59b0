// The evaluation of a response before its bytes reach the reader: the status and header fields
// as the HTTP stream parsed them, or an ICY header at the start of the body, give the length,
// range support, the file type hint, the metadata interval and whether it is a live stream.

#include "datasources/RPLHTTPDataSource.h"

#include "datasources/TextEncoding.h"
#include "platform/HttpStatusText.h"
#include "platform/Log.h"
#include "platform/audio/ContainerFileTypes.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace ondabar {

namespace {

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

} // namespace

uint32_t RPLHTTPDataSource::audioFileTypeHintFromMimeType(std::optional<std::string_view> mimeType) {
    return mimeType ? audio::fileTypeForMimeType(*mimeType) : 0;
}

void RPLHTTPDataSource::evaluateStreamFields() {
    std::optional<int64_t> interval;
    bool liveField = false;
    if (httpHeaders_) {
        for (const auto& [name, value] : *httpHeaders_) {
            const std::string_view n(name);
            if (n.size() > 4 && (equalsIgnoringAsciiCase(n.substr(0, 4), "icy-") ||
                                 equalsIgnoringAsciiCase(n.substr(0, 4), "ice-")))
                liveField = true;
            if (equalsIgnoringAsciiCase(n, "icy-metaint"))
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
