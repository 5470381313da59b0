#include "station/HttpServer.h"

#include "httpserver/HttpStatus.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace ondabar::station {

namespace {

constexpr int kDrainMs = 200;
constexpr uint64_t kEvictionLogIntervalMs = 10000;
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr size_t kMaxQueuedRequests = 4096; // as many as may wait for their head

// Log text of outside input: control bytes and quotes are shown as escapes.
std::string printable(std::string_view text) {
    // An empty field becomes "-", so the log line keeps its shape.
    if (text.empty()) {
        return "-";
    }
    std::string out;
    // At most 512 bytes are shown, so a huge target cannot fill the log.
    for (const char c : text.substr(0, 512)) {
        // Compared as a signed char, UTF-8 bytes from 0x80 up could be negative and pass for
        // control bytes. As unsigned they go through unchanged, while a quote (0x22) comes out as
        // \x22.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A whole JSON error answer, for the connection loop to send without a thread.
std::string errorAnswer(int status, std::string_view message, const HttpHeaders& extraHeaders = {}) {
    // The message goes in without JSON escaping, so callers must pass text free of quotes and
    // backslashes, as the fixed phrases used here are.
    const std::string body = std::string(R"({"r":1,"err":")") + std::string(message) + "\"}";
    std::string answer = http::statusLine(status) + "\r\nContent-Type: " + kJsonType + "\r\n";
    for (const auto& [name, value] : extraHeaders) {
        answer += name + ": " + value + "\r\n";
    }
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return answer;
}

} // namespace

HttpConnection::HttpConnection(http::ServerConnection& connection, bool isHead, http::ConnectionLoop& loop,
                               int writeTimeoutMs)
    : connection_(connection)
    , isHead_(isHead)
    , loop_(loop)
    , writeTimeoutMs_(writeTimeoutMs) {}

bool HttpConnection::writeAll(std::string_view bytes) {
    return !isHandedOver() && connection_.sendAll(bytes, writeTimeoutMs_) == http::ServerConnection::Io::kOk;
}

std::string HttpConnection::headText(int status, const HttpHeaders& headers, int64_t contentLength) {
    std::string head = http::statusLine(status) + "\r\n";
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    if (contentLength >= 0) {
        head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    status_ = status;
    headWritten_ = true;
    return head;
}

bool HttpConnection::writeHead(int status, const HttpHeaders& headers, int64_t contentLength) {
    return writeAll(headText(status, headers, contentLength));
}

bool HttpConnection::handOver(http::OutgoingAnswer answer) {
    if (isHandedOver()) {
        return false;
    }
    return loop_.sendAndClose(connection_.release(), std::move(answer));
}

bool HttpConnection::write(std::string_view bytes) {
    if (!headWritten_) {
        // A handler that writes its own status line (another protocol) still gets a log status.
        headWritten_ = true;
        status_ = 200;
    } else {
        // Counted before the send, so the logged total can include bytes of a last write that
        // failed. Bytes of a self-written status line are not counted.
        bodyBytes_ += static_cast<int64_t>(bytes.size());
    }
    return writeAll(bytes);
}

bool HttpConnection::respond(int status, std::string_view contentType, std::string_view body,
                             const HttpHeaders& extraHeaders) {
    HttpHeaders headers = extraHeaders;
    headers.emplace(headers.begin(), "Content-Type", std::string(contentType));
    http::OutgoingAnswer answer;
    answer.bytes = headText(status, headers, static_cast<int64_t>(body.size()));
    if (!isHead_) {
        answer.bytes += body;
        bodyBytes_ = static_cast<int64_t>(body.size());
    }
    return handOver(std::move(answer));
}

bool HttpConnection::respondWithFile(int status, const HttpHeaders& headers, UniqueFd file, int64_t offset,
                                     int64_t count) {
    http::OutgoingAnswer answer;
    answer.bytes = headText(status, headers, count);
    if (!isHead_) {
        answer.file = std::move(file);
        answer.fileOffset = offset;
        answer.fileBytes = count;
        bodyBytes_ = count;
    }
    return handOver(std::move(answer));
}

std::unique_ptr<HttpServer> HttpServer::start(const Options& options, HttpHandler handler,
                                              std::string* error) {
    std::unique_ptr<HttpServer> server(new HttpServer(options, std::move(handler)));
    http::ConnectionLoopOptions loopOptions;
    loopOptions.host = options.host;
    loopOptions.port = options.port;
    loopOptions.headTimeoutMs = options.requestTimeoutMs;
    loopOptions.maxWaitingConnections = options.maxWaitingConnections;
    loopOptions.sendIdleTimeoutMs = options.sendIdleTimeoutMs;
    loopOptions.maxSendingConnections = options.maxSendingConnections;
    HttpServer* self = server.get();
    http::ConnectionLoopHandlers handlers;
    handlers.request = [self](http::AcceptedRequest&& accepted) {
        self->requestArrived(std::move(accepted));
    };
    handlers.failed = [self](http::HeadFailure failure, std::string_view, const std::string& remote,
                             uint32_t) { return self->headFailed(failure, remote); };
    server->loop_ = http::ConnectionLoop::start(loopOptions, std::move(handlers), error);
    if (!server->loop_) {
        return nullptr;
    }
    return server;
}

HttpServer::HttpServer(const Options& options, HttpHandler handler)
    : options_(options)
    , handler_(std::move(handler))
    , streams_(options.maxStreams) {}

HttpServer::~HttpServer() {
    stop();
}

std::string HttpServer::baseUrl() const {
    return "http://" + loop_->hostText() + ":" + std::to_string(loop_->port());
}

bool HttpServer::isWildcard() const {
    return loop_->hostText() == "0.0.0.0" || loop_->hostText() == "[::]";
}

void HttpServer::stop() {
    isStopping_.store(true, std::memory_order_relaxed);
    if (loop_) {
        loop_->stop();
    }
    {
        // Requests still waiting are closed unanswered.
        std::lock_guard lock(queueMutex_);
        queue_.clear();
    }
    answers_.joinAll();
    streams_.joinAll();
}

// Returns the bytes the loop should send before closing, or an empty string to close without a
// word.
std::string HttpServer::headFailed(http::HeadFailure failure, const std::string& remoteAddress) {
    int status = 400;
    switch (failure) {
    case http::HeadFailure::kEvicted: {
        // A flood of idle connections: one line now and then, not one per connection.
        const uint64_t now = monotonicMs();
        uint64_t last = lastEvictionLogMs_.load(std::memory_order_relaxed);
        // The compare-and-swap lets just one caller claim each interval; one that loses the race
        // stays quiet.
        if (now - last >= kEvictionLogIntervalMs &&
            lastEvictionLogMs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
            logf("too many connections waiting for their request (%d): closing the idlest, %lld so far",
                 static_cast<int>(loop_->waitingConnections()),
                 static_cast<long long>(loop_->evictedConnections() + 1));
        }
        return {};
    }
    case http::HeadFailure::kClosedEarly:
        return {};
    case http::HeadFailure::kTimedOut:
        status = 408;
        break;
    case http::HeadFailure::kTooLarge:
        status = 431;
        break;
    case http::HeadFailure::kMalformed:
        status = 400;
        break;
    }
    // No method or target is known without a head, so "- -" and a zero byte count hold their
    // places in the log line.
    logf("%@ \"- -\" %d 0", remoteAddress, status);
    return errorAnswer(status, http::reasonPhrase(status));
}

void HttpServer::requestArrived(http::AcceptedRequest&& accepted) {
    if (isStopping_.load(std::memory_order_relaxed)) {
        return; // the connection closes unanswered: no thread is started once the stop has begun
    }
    HttpRequest request;
    static_cast<http::HttpRequestHead&>(request) = std::move(accepted.head);
    request.remoteAddress = std::move(accepted.remoteAddress);
    request.localHost = std::move(accepted.localHost);
    const bool isStream = options_.isStream && options_.isStream(request);
    Pending pending{std::make_shared<const HttpRequest>(std::move(request)),
                    std::make_shared<std::unique_ptr<http::Transport>>(std::move(accepted.transport)),
                    accepted.stopFd};
    bool isStarted = false;
    if (isStream) {
        isStarted = streams_.start(
            [this, pending] { answer(*pending.request, std::move(*pending.transport), pending.stopFd); });
    } else {
        bool hasThreadToStart = false;
        {
            std::lock_guard lock(queueMutex_);
            if (answering_ < options_.maxConnections) {
                ++answering_;
                hasThreadToStart = true;
            } else if (queue_.size() < kMaxQueuedRequests) {
                queue_.push_back(pending);
                return;
            }
        }
        if (hasThreadToStart) {
            isStarted = answers_.start([this, pending] { answerInTurn(pending); });
            if (!isStarted) {
                std::lock_guard lock(queueMutex_);
                --answering_;
            }
        }
    }
    if (isStarted) {
        return;
    }
    logf("%@ busy: %@", pending.request->remoteAddress, std::string(isStream ? "streams" : "connections"));
    loop_->answerAndClose(std::move(*pending.transport), errorAnswer(503, "busy", {{"Retry-After", "1"}}));
}

void HttpServer::answerInTurn(Pending first) {
    Pending pending = std::move(first);
    for (;;) {
        answer(*pending.request, std::move(*pending.transport), pending.stopFd);
        // The lock lasts only to the end of this pass and is free again while the next answer is
        // written. Checking for an empty queue and giving up the slot happen under one lock, so
        // requestArrived either sees the free slot or leaves its request where this thread finds
        // it.
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) {
            --answering_;
            return;
        }
        pending = std::move(queue_.front());
        queue_.pop_front();
    }
}

void HttpServer::answer(const HttpRequest& request, std::unique_ptr<http::Transport> transport, int stopFd) {
    http::ServerConnection socket(std::move(transport), stopFd);
    HttpConnection connection(socket, request.method == "HEAD", *loop_, options_.sendIdleTimeoutMs);
    if (request.method != "GET" && request.method != "HEAD") {
        connection.respond(405, kJsonType, R"({"r":1,"err":"Method Not Allowed"})", {{"Allow", "GET, HEAD"}});
    } else {
        handler_(request, connection);
        if (connection.status() == 0) {
            connection.respond(500, kJsonType, R"({"r":1,"err":"no answer"})");
        }
    }
    logf("%@ \"%@ %@\" %d %lld", request.remoteAddress, printable(request.method), printable(request.target),
         connection.status(), static_cast<long long>(connection.bodyBytes()));
    socket.closeGracefully(kDrainMs);
}

} // namespace ondabar::station
