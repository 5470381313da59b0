#pragma once

#include "httpserver/ConnectionLoop.h"
#include "httpserver/HttpRequestHead.h"
#include "httpserver/ServerConnection.h"
#include "httpserver/ThreadSet.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The station's HTTP/1.1 server for GET and HEAD, on the shared server core: one loop thread
// reads every request head (a slow client costs a descriptor, not a thread), then each request is
// answered on a thread of its own and its connection closed after one response, so a slow or
// endless response (a live stream) never holds up anyone else. A complete answer (JSON, a file)
// is handed back to the loop, which sends it without a thread: a client that does not read holds
// a descriptor until the send timeout, never a thread. Ordinary answers and streams have limits
// of their own. An ordinary request that finds every answering thread busy waits in a
// short queue for the next free one (a burst of quick answers is not refused); past the queue,
// and past the stream limit, a request gets 503. Stopping wakes every waiting thread at once and
// joins them all before `stop` returns.

namespace ondabar::station {

using http::HttpHeaders;

struct HttpRequest : http::HttpRequestHead {
    std::string remoteAddress; // peer address text
    std::string localHost;     // the address of ours the peer reached, as written in a URL
};

// The answering side of one connection, handed to the handler on the connection's thread.
class HttpConnection {
public:
    // `loop` sends the answers handed over to it; `writeTimeoutMs` bounds how long a write from
    // this thread waits while the peer takes nothing.
    HttpConnection(http::ServerConnection& connection, bool isHead, http::ConnectionLoop& loop,
                   int writeTimeoutMs);

    bool isHead() const { return isHead_; }

    // Writes a status line and header fields; adds Content-Length when `contentLength` >= 0 and
    // "Connection: close" always. Returns false when the peer is gone or the server is stopping.
    // For answers written from this thread: a stream, or a status line of another protocol.
    bool writeHead(int status, const HttpHeaders& headers, int64_t contentLength);
    // Writes raw bytes (a body, or a status line of another protocol). Same failure rules.
    bool write(std::string_view bytes);
    // A complete answer with a body (left out for HEAD), handed to the server's loop to send:
    // this thread is free at once, whether the peer reads or not.
    bool respond(int status, std::string_view contentType, std::string_view body,
                 const HttpHeaders& extraHeaders = {});
    // A complete answer whose body is `count` bytes of `file` from `offset` (left out for HEAD),
    // handed to the loop like respond(); `headers` are given whole (Content-Length is added).
    bool respondWithFile(int status, const HttpHeaders& headers, UniqueFd file, int64_t offset,
                         int64_t count);
    // Sleeps up to `delayMs`; returns false early when the peer closed its side or the server is
    // stopping, true when the time passed with the connection still open.
    bool waitWhileConnected(int64_t delayMs) { return connection_.waitWhileConnected(delayMs); }

    int status() const { return status_; }
    int64_t bodyBytes() const { return bodyBytes_; }
    // True once the answer went to the loop: the connection is the loop's now.
    bool isHandedOver() const { return connection_.isReleased(); }

private:
    bool writeAll(std::string_view bytes);
    std::string headText(int status, const HttpHeaders& headers, int64_t contentLength);
    bool handOver(http::OutgoingAnswer answer);

    http::ServerConnection& connection_;
    bool isHead_;
    http::ConnectionLoop& loop_;
    int writeTimeoutMs_;
    bool headWritten_ = false;
    int status_ = 0;
    int64_t bodyBytes_ = 0;
};

// Called on a connection thread, possibly on many at once: it must be thread-safe. It may block
// (streaming) but should return soon after a write fails or `waitWhileConnected` answers false.
using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

class HttpServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        uint16_t port = 0;                   // 0 picks a free port
        size_t maxConnections = 256;         // ordinary requests being answered at once
        size_t maxStreams = 64;              // long-lived answers (live listeners) at once
        size_t maxWaitingConnections = 4096; // connections still sending their request head
        int requestTimeoutMs = 10000;        // for the whole request head to arrive
        // A peer that takes no byte of its answer for this long is cut (answers sent by the loop
        // and streams alike); at most maxSendingConnections answers are sent by the loop at once.
        int sendIdleTimeoutMs = 5000;
        size_t maxSendingConnections = 4096;
        // Tells the long-lived requests, counted against maxStreams; called on the loop thread.
        std::function<bool(const HttpRequest&)> isStream;
    };

    // Binds and starts serving; null with `error` set when the address cannot be used.
    static std::unique_ptr<HttpServer> start(const Options& options, HttpHandler handler, std::string* error);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Ends every connection and joins every thread; safe to call more than once. Never call it
    // from a handler: it waits for the handlers to return.
    void stop();

    uint16_t port() const { return loop_->port(); }
    // Requests being answered right now, streams included (for tests and diagnostics).
    size_t activeConnections() const { return answers_.running() + streams_.running(); }
    size_t activeStreams() const { return streams_.running(); }
    // Connections still sending their request head.
    size_t waitingConnections() const { return loop_->waitingConnections(); }
    // Answers the loop is sending, and those it cut (idle past the timeout, or to make room).
    size_t sendingConnections() const { return loop_->sendingConnections(); }
    uint64_t cutSendingConnections() const { return loop_->cutSendingConnections(); }
    // "http://HOST:PORT" for the bound address (IPv6 hosts in brackets).
    std::string baseUrl() const;
    // True when bound to every address (0.0.0.0 or [::]): baseUrl() then names no reachable host.
    bool isWildcard() const;

private:
    // A request with its connection, waiting for a thread to answer it.
    struct Pending {
        std::shared_ptr<const HttpRequest> request;
        std::shared_ptr<std::unique_ptr<http::Transport>> transport; // shared: thread work is copied
        int stopFd = -1;
    };

    HttpServer(const Options& options, HttpHandler handler);
    void requestArrived(http::AcceptedRequest&& accepted);
    // An answering thread: answers `first`, then whatever waits in the queue.
    void answerInTurn(Pending first);
    std::string headFailed(http::HeadFailure failure, const std::string& remoteAddress);
    void answer(const HttpRequest& request, std::unique_ptr<http::Transport> transport, int stopFd);

    const Options options_;     // immutable
    const HttpHandler handler_; // immutable
    http::ThreadSet answers_;   // thread-safe; its count is kept by answering_
    http::ThreadSet streams_;   // thread-safe, at most maxStreams
    std::mutex queueMutex_;     // guards the two below
    std::deque<Pending> queue_; // ordinary requests waiting for a thread
    size_t answering_ = 0;      // answering threads running or starting, at most maxConnections
    std::atomic<uint64_t> lastEvictionLogMs_{0};
    std::atomic<bool> isStopping_{false};
    std::unique_ptr<http::ConnectionLoop> loop_; // set once in start()
};

} // namespace ondabar::station
