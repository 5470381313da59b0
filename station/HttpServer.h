#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A small HTTP/1.1 server for GET and HEAD on loopback or a chosen address. One thread accepts;
// every connection is answered on a thread of its own and closed after one response, so a slow
// or endless response (a live stream) never holds up anyone else. Stopping wakes every waiting
// thread at once and joins them all before `stop` returns.

namespace ondabar::station {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;        // as sent, e.g. "GET"
    std::string target;        // the raw request target, e.g. "/a%20b?x=1"
    std::string path;          // the target's path, percent-decoded
    HttpHeaders query;         // decoded query pairs in order ('+' stands for a blank)
    HttpHeaders headers;       // names lower-cased, values trimmed
    std::string remoteAddress; // peer address text

    // The first value of a header (name in lower case) or of a query key; null when absent.
    const std::string* header(std::string_view lowerName) const;
    const std::string* queryValue(std::string_view key) const;
};

// The answering side of one connection, handed to the handler on the connection's thread.
class HttpConnection {
public:
    HttpConnection(int socketFd, int stopFd, bool isHead);

    bool isHead() const { return isHead_; }

    // Writes a status line and header fields; adds Content-Length when `contentLength` >= 0 and
    // "Connection: close" always. Returns false when the peer is gone or the server is stopping.
    bool writeHead(int status, const HttpHeaders& headers, int64_t contentLength);
    // Writes raw bytes (a body, or a status line of another protocol). Same failure rules.
    bool write(std::string_view bytes);
    // A complete answer with a body (the body is left out for HEAD).
    bool respond(int status, std::string_view contentType, std::string_view body,
                 const HttpHeaders& extraHeaders = {});
    // Sleeps up to `delayMs`; returns false early when the peer closed its side or the server is
    // stopping, true when the time passed with the connection still open.
    bool waitWhileConnected(int64_t delayMs);

    int status() const { return status_; }
    int64_t bodyBytes() const { return bodyBytes_; }

private:
    bool writeAll(std::string_view bytes);

    int socketFd_;
    int stopFd_;
    bool isHead_;
    bool headWritten_ = false;
    int status_ = 0;
    int64_t bodyBytes_ = 0;
};

// Called on a connection thread, possibly on many at once: it must be thread-safe. It may block
// (streaming) but should return soon after a write fails or `waitWhileConnected` answers false.
using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

const char* httpReasonPhrase(int status);
// Parses a request head (request line and header fields, without the closing blank line) into
// `request`; false when the request line is not "METHOD /target HTTP/1.x".
bool parseRequestHead(std::string_view head, HttpRequest& request);
std::string percentDecode(std::string_view text, bool plusIsBlank);

class HttpServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        uint16_t port = 0; // 0 picks a free port
        size_t maxConnections = 64;
        int requestTimeoutMs = 10000; // for the request head to arrive
    };

    // Binds and starts serving; null with `error` set when the address cannot be used.
    static std::unique_ptr<HttpServer> start(const Options& options, HttpHandler handler, std::string* error);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Ends every connection and joins every thread; safe to call more than once. Never call it
    // from a handler: it waits for the handlers to return.
    void stop();

    uint16_t port() const { return port_; }
    // Connections being answered right now (for tests and diagnostics).
    size_t activeConnections() const { return activeConnections_.load(); }
    // "http://HOST:PORT" for the bound address (IPv6 hosts in brackets).
    std::string baseUrl() const;

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> isDone{false};
    };

    HttpServer(const Options& options, HttpHandler handler, int listenFd, int stopFd, uint16_t port,
               std::string hostText);
    void acceptLoop();
    void serveConnection(int fd, std::string remote);
    void reapWorkersAcceptThread(bool all);

    const Options options_;     // immutable
    const HttpHandler handler_; // immutable
    const int listenFd_;
    const int stopFd_; // an eventfd, readable once stopping
    const uint16_t port_;
    const std::string hostText_;
    std::atomic<bool> isStopping_{false};
    std::atomic<size_t> activeConnections_{0};
    std::mutex stopMutex_; // serialises stop()
    std::thread acceptThread_;
    std::list<Worker> workers_; // accept thread only
};

} // namespace ondabar::station
