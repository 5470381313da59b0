#include "platform/HttpReadStream.h"

#include "platform/Clock.h"
#include "platform/CurlLibrary.h"
#include "platform/RunLoop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

namespace ondabar {

namespace {

// Marks connections as background traffic (DSCP CS1, "lower effort"), so interactive traffic of
// the desktop goes first on a congested link.
constexpr int kBackgroundTrafficClass = 0x20;
constexpr char kUserAgent[] = "Ondabar/0.1";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A field that would change the request's framing (line breaks, NUL, a name with a colon or
// blank) is not sent.
bool isSendableField(std::string_view name, std::string_view value) {
    if (name.empty())
        return false;
    for (const char c : name)
        if (c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0')
            return false;
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

} // namespace

std::optional<std::string> HttpRequest::headerField(std::string_view name) const {
    for (const auto& [fieldName, value] : headerFields)
        if (equalsIgnoringCase(fieldName, name))
            return value;
    return std::nullopt;
}

struct HttpReadStream::Curl {
    struct MultiDeleter {
        decltype(CurlApi::multiCleanup) cleanup;
        void operator()(CURLM* multi) const { cleanup(multi); }
    };
    struct EasyDeleter {
        decltype(CurlApi::easyCleanup) cleanup;
        void operator()(CURL* easy) const { cleanup(easy); }
    };
    struct ListDeleter {
        decltype(CurlApi::slistFreeAll) freeAll;
        void operator()(curl_slist* list) const { freeAll(list); }
    };

    explicit Curl(const CurlApi& curlApi)
        : api(curlApi)
        , multi(nullptr, {curlApi.multiCleanup})
        , easy(nullptr, {curlApi.easyCleanup})
        , headers(nullptr, {curlApi.slistFreeAll}) {}

    const CurlApi& api; // the process-wide table, valid for the life of the process
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    bool easyAdded = false;
    bool releasing = false; // callbacks during teardown only forget sockets
    char errorBuffer[CURL_ERROR_SIZE] = {};

    static int socketCallback(CURL*, curl_socket_t socket, int what, void* userp, void*) {
        auto* stream = static_cast<HttpReadStream*>(userp);
        stream->updateSocket(static_cast<int>(socket), what);
        return 0;
    }
    static int timerCallback(CURLM*, long timeoutMs, void* userp) {
        static_cast<HttpReadStream*>(userp)->kickTimer(timeoutMs);
        return 0;
    }
    static size_t headerCallback(char* data, size_t size, size_t count, void* userp) {
        return static_cast<HttpReadStream*>(userp)->onHeaderLine(data, size * count);
    }
    static size_t writeCallback(char* data, size_t size, size_t count, void* userp) {
        return static_cast<HttpReadStream*>(userp)->onBody(data, size * count);
    }
    static int sockoptCallback(void*, curl_socket_t socket, curlsocktype purpose) {
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKOPT_OK;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return CURL_SOCKOPT_OK;
        const int value = kBackgroundTrafficClass;
        // Best effort: a refusal leaves the connection unmarked.
        if (address.ss_family == AF_INET)
            ::setsockopt(socket, IPPROTO_IP, IP_TOS, &value, sizeof value);
        else if (address.ss_family == AF_INET6)
            ::setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value);
        return CURL_SOCKOPT_OK;
    }
};

std::shared_ptr<HttpReadStream> HttpReadStream::create(HttpRequest request) {
    return std::make_shared<HttpReadStream>(std::move(request));
}

HttpReadStream::HttpReadStream(HttpRequest request)
    : request_(std::move(request)) {}

HttpReadStream::~HttpReadStream() {
    releaseCurl();
}

StreamStatus HttpReadStream::status() const {
    return status_;
}

void HttpReadStream::scheduleWithRunLoop(std::shared_ptr<RunLoop> loop) {
    dropLoopSources();
    ReadStream::scheduleWithRunLoop(std::move(loop));
    if (!scheduledLoop() || !curl_)
        return;
    if (!transferStarted_) {
        startTransferIfReady();
        return;
    }
    for (const auto& [socket, events] : sockets_)
        watchSocket(socket, events);
    // Let curl look at its timeouts (and at anything that happened while unscheduled).
    kickTimer(wantedTimeoutMs_.value_or(0));
}

void HttpReadStream::unscheduleFromRunLoop() {
    dropLoopSources();
    ReadStream::unscheduleFromRunLoop();
}

bool HttpReadStream::open() {
    if (status_ != StreamStatus::NotOpen)
        return false;
    // The first open waits here for the library (a preload usually has it ready by now).
    std::string loadError;
    const CurlApi* api = curlLibrary(loadError);
    if (!api) {
        failAtOnce(HttpFailureCause::LibraryMissing, loadError);
        return false;
    }
    auto curl = std::make_unique<Curl>(*api);
    curl->multi.reset(api->multiInit());
    curl->easy.reset(api->easyInit());
    if (!curl->multi || !curl->easy) {
        failAtOnce(HttpFailureCause::Other, "cannot create a transfer");
        return false;
    }
    CURLM* multi = curl->multi.get();
    CURL* easy = curl->easy.get();
    api->multiSetopt(multi, CURLMOPT_SOCKETFUNCTION, &Curl::socketCallback);
    api->multiSetopt(multi, CURLMOPT_SOCKETDATA, this);
    api->multiSetopt(multi, CURLMOPT_TIMERFUNCTION, &Curl::timerCallback);
    api->multiSetopt(multi, CURLMOPT_TIMERDATA, this);

    for (const auto& [name, value] : request_.headerFields) {
        if (!isSendableField(name, value))
            continue;
        // "Name;" is how an empty value is sent.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* list = api->slistAppend(curl->headers.get(), line.c_str());
        if (list) {
            (void)curl->headers.release();
            curl->headers.reset(list);
        }
    }

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && api->easySetopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    set(CURLOPT_HTTP09_ALLOWED, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // Closing a stream whose name lookup still runs does not wait for the resolver thread: a
    // stop or a quit during a slow DNS answer ends at once.
    set(CURLOPT_QUICK_EXIT, 1L);
#endif
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(request_.connectTimeoutMs, 1)));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (request_.tls) {
        set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (!request_.tls->additionalCaFilePath.empty())
            set(CURLOPT_CAINFO, request_.tls->additionalCaFilePath.c_str());
    }
    if (curl->headers)
        set(CURLOPT_HTTPHEADER, curl->headers.get());
    set(CURLOPT_HEADERFUNCTION, &Curl::headerCallback);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Curl::writeCallback);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_SOCKOPTFUNCTION, &Curl::sockoptCallback);
    set(CURLOPT_ERRORBUFFER, curl->errorBuffer);
    // Proxies: nothing is set, so curl takes http_proxy, https_proxy and no_proxy from the
    // environment. No low-speed limit: stalls are the reader's to judge.
    if (!ok) {
        failAtOnce(HttpFailureCause::Other, "the transfer refused an option");
        return false;
    }
    curl_ = std::move(curl);
    status_ = StreamStatus::Opening;
    startTransferIfReady();
    return true;
}

void HttpReadStream::startTransferIfReady() {
    if (transferStarted_ || !curl_ || !scheduledLoop())
        return;
    transferStarted_ = true;
    // Adding the handle asks for a timer at once; the transfer starts when it fires.
    if (curl_->api.multiAddHandle(curl_->multi.get(), curl_->easy.get()) != CURLM_OK) {
        transferDone_ = transferFailed_ = true;
        failAtOnce(HttpFailureCause::Other, "cannot start the transfer");
        return;
    }
    curl_->easyAdded = true;
}

void HttpReadStream::failAtOnce(HttpFailureCause cause, std::string text) {
    status_ = StreamStatus::Error;
    errorText_ = text;
    failure_ = HttpFailure{cause, std::move(text), false};
    signalEvent(kStreamEventErrorOccurred);
}

HttpFailure HttpReadStream::classify(int curlResult) const {
    HttpFailure failure{HttpFailureCause::Other, errorText_, false};
    long osErrno = 0;
    long redirects = 0;
    const char* effective = nullptr;
    if (curl_) {
        CURL* easy = curl_->easy.get();
        curl_->api.easyGetinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        curl_->api.easyGetinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        curl_->api.easyGetinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    }
    failure.afterRedirect = redirects > 0;
    switch (curlResult) {
    case CURLE_UNSUPPORTED_PROTOCOL: {
        failure.cause = HttpFailureCause::SchemeRefused;
        // The scheme of the URL that was refused: the request's own, or the one a redirect named
        // (curl has moved its effective URL there by now).
        const std::string url = failure.afterRedirect && effective ? std::string(effective) : request_.url;
        const size_t colon = url.find(':');
        failure.detail = colon == std::string_view::npos ? std::string() : std::string(url.substr(0, colon));
        break;
    }
    case CURLE_URL_MALFORMAT:
        failure.cause = HttpFailureCause::MalformedUrl;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        failure.cause = HttpFailureCause::HostNotFound;
        break;
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH)
            failure.cause = HttpFailureCause::Unreachable;
        else if (osErrno == ETIMEDOUT)
            failure.cause = HttpFailureCause::ConnectTimedOut;
        else
            failure.cause = HttpFailureCause::ConnectionRefused;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        failure.cause = response_ ? HttpFailureCause::TimedOut : HttpFailureCause::ConnectTimedOut;
        break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        failure.cause = HttpFailureCause::ConnectionLost;
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        failure.cause = HttpFailureCause::RedirectLoop;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        failure.cause = HttpFailureCause::TlsCertificate;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
        failure.cause = HttpFailureCause::Tls;
        break;
    case CURLE_WRITE_ERROR:
        if (headerTooLarge_)
            failure.cause = HttpFailureCause::HeaderTooLarge;
        break;
    default:
        break;
    }
    return failure;
}

std::string describeHttpFailure(const HttpFailure& failure) {
    switch (failure.cause) {
    case HttpFailureCause::LibraryMissing:
        return failure.detail;
    case HttpFailureCause::MalformedUrl:
        return "malformed URL";
    case HttpFailureCause::HostNotFound:
        return "host not found";
    case HttpFailureCause::ConnectionRefused:
        return "connection refused";
    case HttpFailureCause::Unreachable:
        return "network unreachable";
    case HttpFailureCause::ConnectTimedOut:
        return "connection timed out";
    case HttpFailureCause::TimedOut:
        return "timed out";
    case HttpFailureCause::ConnectionLost:
        return "connection lost";
    case HttpFailureCause::RedirectLoop:
        return "redirect loop";
    case HttpFailureCause::SchemeRefused:
        return std::string(failure.afterRedirect ? "redirect to an unsupported URL scheme"
                                                 : "unsupported URL scheme") +
               " \"" + failure.detail + "\"";
    case HttpFailureCause::TlsCertificate:
        return "TLS certificate not trusted";
    case HttpFailureCause::Tls:
        return "TLS handshake failed";
    case HttpFailureCause::HeaderTooLarge:
        return "response header too large";
    case HttpFailureCause::Other:
        break;
    }
    return failure.detail.empty() ? std::string("the transfer failed") : failure.detail;
}

void HttpReadStream::close() {
    releaseCurl();
    buffer_.clear();
    status_ = StreamStatus::Closed;
    cancelEvents();
}

void HttpReadStream::releaseCurl() {
    dropLoopSources();
    if (!curl_)
        return;
    curl_->releasing = true;
    if (curl_->easyAdded)
        curl_->api.multiRemoveHandle(curl_->multi.get(), curl_->easy.get());
    curl_->easyAdded = false;
    // Order matters: the transfer first, then the multi handle, then the header list.
    curl_->easy.reset();
    curl_->multi.reset();
    curl_->headers.reset();
    curl_.reset();
    sockets_.clear();
    wantedTimeoutMs_.reset();
}

void HttpReadStream::dropLoopSources() {
    for (auto& [socket, source] : fdSources_)
        source->close();
    fdSources_.clear();
    if (timer_)
        timer_->invalidate();
    timer_.reset();
}

void HttpReadStream::kickTimer(long timeoutMs) {
    if (curl_ && curl_->releasing)
        return;
    if (timer_)
        timer_->invalidate();
    timer_.reset();
    if (timeoutMs < 0) {
        wantedTimeoutMs_.reset();
        return;
    }
    wantedTimeoutMs_ = timeoutMs;
    const auto& loop = scheduledLoop();
    if (!loop)
        return;
    std::weak_ptr<ReadStream> weakSelf = weak_from_this();
    timer_ = loop->scheduleTimer(std::chrono::milliseconds(timeoutMs), false, [weakSelf](Timer&) {
        if (auto self = weakSelf.lock())
            static_cast<HttpReadStream&>(*self).onTimer();
    });
}

void HttpReadStream::updateSocket(int socket, int what) {
    if (what == CURL_POLL_REMOVE) {
        sockets_.erase(socket);
        if (auto it = fdSources_.find(socket); it != fdSources_.end()) {
            it->second->close();
            fdSources_.erase(it);
        }
        return;
    }
    if (curl_ && curl_->releasing)
        return;
    short events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
        events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
        events |= POLLOUT;
    sockets_[socket] = events;
    if (!scheduledLoop())
        return;
    if (auto it = fdSources_.find(socket); it != fdSources_.end())
        it->second->setEvents(events);
    else
        watchSocket(socket, events);
}

void HttpReadStream::watchSocket(int socket, short events) {
    std::weak_ptr<ReadStream> weakSelf = weak_from_this();
    fdSources_[socket] =
        scheduledLoop()->addFdSource(socket, events, [weakSelf, socket](FdSource&, short revents) {
            if (auto self = weakSelf.lock())
                static_cast<HttpReadStream&>(*self).onSocketReady(socket, revents);
        });
}

void HttpReadStream::onSocketReady(int socket, short revents) {
    int mask = 0;
    if (revents & (POLLIN | POLLHUP))
        mask |= CURL_CSELECT_IN;
    if (revents & POLLOUT)
        mask |= CURL_CSELECT_OUT;
    if (revents & (POLLERR | POLLNVAL))
        mask |= CURL_CSELECT_ERR;
    drive(socket, mask);
}

void HttpReadStream::onTimer() {
    timer_.reset();
    wantedTimeoutMs_.reset();
    drive(CURL_SOCKET_TIMEOUT, 0);
}

void HttpReadStream::drive(int socket, int eventMask) {
    if (!curl_ || curl_->releasing || !curl_->easyAdded)
        return;
    auto keepAlive = shared_from_this();
    int running = 0;
    curl_->api.multiSocketAction(curl_->multi.get(), static_cast<curl_socket_t>(socket), eventMask, &running);
    processCompletions();
}

void HttpReadStream::processCompletions() {
    if (!curl_)
        return;
    int remaining = 0;
    while (CURLMsg* message = curl_->api.multiInfoRead(curl_->multi.get(), &remaining)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        transferDone_ = true;
        const CURLcode result = message->data.result;
        if (result == CURLE_OK) {
            if (!response_)
                publishResponse();
        } else {
            transferFailed_ = true;
            errorText_ = curl_->errorBuffer[0] ? curl_->errorBuffer : curl_->api.easyStrerror(result);
            failure_ = classify(result);
        }
    }
    if (transferDone_ && buffer_.empty() && !endSignalled_) {
        endSignalled_ = true;
        if (transferFailed_) {
            status_ = StreamStatus::Error;
            signalEvent(kStreamEventErrorOccurred);
        } else {
            status_ = StreamStatus::AtEnd;
            signalEvent(kStreamEventEndEncountered);
        }
    }
}

int32_t HttpReadStream::read(uint8_t* buffer, int32_t size) {
    if (status_ == StreamStatus::NotOpen || status_ == StreamStatus::Closed || status_ == StreamStatus::Error)
        return -1;
    if (size <= 0 || !buffer)
        return 0;
    const size_t count = std::min(buffer_.size(), static_cast<size_t>(size));
    std::copy_n(buffer_.begin(), count, buffer);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    if (!buffer_.empty())
        signalEvent(kStreamEventHasBytesAvailable);
    if (transferDone_) {
        processCompletions(); // signals the end or the error once the last byte is read
    } else if (paused_ && buffer_.size() <= kBufferCapacityBytes / 2 && curl_) {
        paused_ = false;
        lastByteMs_ = monotonicMs(); // the wait for the network starts again now
        // May hand over the held-back bytes at once, through onBody.
        curl_->api.easyPause(curl_->easy.get(), CURLPAUSE_CONT);
    }
    return static_cast<int32_t>(count);
}

size_t HttpReadStream::onHeaderLine(const char* data, size_t size) {
    if (response_)
        return size; // trailers of a chunked body
    pendingHeaderBytes_ += size;
    if (pendingHeaderBytes_ > kMaxResponseHeaderBytes) {
        headerTooLarge_ = true;
        return 0; // curl ends the transfer with an error
    }
    if (size > 2 || (size == 2 && data[0] != '\r') || (size == 1 && data[0] != '\n'))
        return size;
    // The end of one response header. An answer that curl may follow (3xx) or that is interim
    // (1xx) waits for its body or the end of the transfer, by which time curl has decided; any
    // other answer is final now.
    pendingHeaderBytes_ = 0;
    long code = 0;
    curl_->api.easyGetinfo(curl_->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && (code < 300 || code >= 400))
        publishResponse();
    return size;
}

void HttpReadStream::publishResponse() {
    if (response_)
        return;
    HttpResponse response;
    if (CURL* easy = curl_ ? curl_->easy.get() : nullptr) {
        const CurlApi& api = curl_->api;
        // The fields of the last request's answer: the final response after redirects. An answer
        // without any (HTTP/0.9, an ICY server's status line) reports status 0: curl's code would
        // still be that of the answer before it.
        for (curl_header* field = api.easyNextheader(easy, CURLH_HEADER, -1, nullptr); field;
             field = api.easyNextheader(easy, CURLH_HEADER, -1, field))
            response.headerFields.emplace_back(field->name, trimBlanks(field->value ? field->value : ""));
        long code = 0;
        if (!response.headerFields.empty() &&
            api.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
            response.statusCode = static_cast<uint32_t>(std::max(code, 0L));
        // Curl moves it on before it sends a followed request, so here it is the final one's.
        const char* effective = nullptr;
        if (api.easyGetinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            response.effectiveUrl = effective;
    }
    response_ = std::move(response);
    if (status_ == StreamStatus::Opening)
        status_ = StreamStatus::Open;
    signalEvent(kStreamEventHasBytesAvailable);
}

std::optional<uint64_t> HttpReadStream::lastActivityMs() const {
    if (paused_ || transferDone_)
        return monotonicMs();
    return lastByteMs_;
}

size_t HttpReadStream::onBody(const char* data, size_t size) {
    if (!response_)
        publishResponse(); // a body without an HTTP header (or a header curl did not hand over)
    if (size == 0)
        return 0;
    if (buffer_.size() >= kBufferCapacityBytes) {
        paused_ = true;
        lastByteMs_ = monotonicMs(); // waiting for the reader, not for the network
        return CURL_WRITEFUNC_PAUSE;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    lastByteMs_ = monotonicMs();
    signalEvent(kStreamEventHasBytesAvailable);
    return size;
}

} // namespace ondabar
