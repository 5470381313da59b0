#include "tests/support/HttpFaultServer.h"

#include "httpserver/ConnectionLoop.h"
#include "httpserver/ServerConnection.h"
#include "httpserver/ThreadSet.h"
#include "platform/Clock.h"
#include "tests/support/FaultResponse.h"
#include "tests/support/FaultTls.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <pthread.h>

namespace ondabar::test {

namespace {

constexpr int kRequestTimeoutMs = 10000;
constexpr size_t kMaxRequestHeadBytes = 65536;
constexpr int kDrainMs = 500;
constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// SIGPIPE would end the test process when a client goes away while TLS writes (plain writes use
// MSG_NOSIGNAL). Blocked on the connection threads, the signal stays pending there and is dropped
// when the thread ends.
void blockSigpipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

// Depends on the offset alone, so a byte far into an endless body can be computed without those
// before it. The unsigned arithmetic is meant to wrap.
uint8_t patternByte(uint64_t offset) {
    uint64_t x = offset + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>((x ^ (x >> 31)) >> 56);
}

// Gives the bytes from `offset` up to `offset + lengthBytes`: patternBytes(100, 50) equals bytes
// 100 to 149 of patternBytes(0, 200), which lets a test check a range on its own.
std::string patternBytes(uint64_t offset, uint64_t lengthBytes) {
    std::string out(static_cast<size_t>(lengthBytes), '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(patternByte(offset + i));
    }
    return out;
}

Resource Resource::file(std::string bytes, std::string contentType) {
    Resource r;
    r.body = std::move(bytes);
    r.contentType = std::move(contentType);
    return r;
}

Resource Resource::pattern(uint64_t lengthBytes, std::string contentType) {
    // The whole pattern is built in memory here, and as a finite body it can be served in ranges
    // like a file.
    return file(patternBytes(0, lengthBytes), std::move(contentType));
}

Resource Resource::icy(StatusLineKind lineKind, std::string name, std::string contentType,
                       std::optional<std::string> bytes) {
    Resource r;
    r.statusLine = lineKind;
    r.icyName = std::move(name);
    r.contentType = std::move(contentType);
    // Without a space after the colon, lines come out as "icy-name:value".
    r.headerSeparator = ":";
    // Neither a length nor chunks are sent, so the end of the connection is the end of the body.
    // Without `bytes`, the pattern runs until the client leaves, the server stops or a fault ends
    // it.
    r.framing = BodyFraming::kCloseDelimited;
    r.ranges = RangeHandling::kNotAdvertised;
    if (bytes) {
        r.body = std::move(*bytes);
    } else {
        r.source = BodySource::kPatternForever;
    }
    return r;
}

Resource Resource::redirect(std::string location, int code) {
    Resource r = withStatus(code, "redirecting\n");
    // A location starting with a slash is completed with the base URL when the response is sent,
    // so redirects can be registered before the port is known.
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Resource Resource::withStatus(int code, std::string bytes) {
    Resource r;
    r.status = code;
    r.body = std::move(bytes);
    r.contentType = "text/plain";
    r.ranges = RangeHandling::kNotAdvertised;
    return r;
}

// The first header of that name wins, in any letter case. A header with a blank value gives an
// empty string, while nullopt means it was not sent at all.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (http::equalsIgnoringCase(key, name)) {
            const size_t start = value.find_first_not_of(" \t");
            return start == std::string::npos ? std::string() : value.substr(start);
        }
    }
    return std::nullopt;
}

// stop() holds lifecycleMutex while it joins the connection threads, so code running on those
// threads must not take that mutex or both would wait forever. They use `mutex` and the atomics
// instead.
struct HttpFaultServer::State {
    struct Entry {
        std::shared_ptr<const Resource> resource;
        // Counts since the path was last registered; add() puts in a new entry that starts from
        // zero.
        uint32_t requestCount = 0;
    };

    // Set in start() before the loop runs, immutable afterwards.
    detail::TlsIdentity tls;
    std::atomic<bool> isHttps{false};

    std::mutex lifecycleMutex;                  // serialises start() and stop()
    bool hasStarted = false;                    // protected by lifecycleMutex
    std::unique_ptr<http::ConnectionLoop> loop; // protected by lifecycleMutex; set once
    std::atomic<uint16_t> port{0};
    http::ThreadSet connectionThreads; // one thread per request being answered

    mutable std::mutex mutex;                // protects everything below
    mutable std::condition_variable changed; // signalled whenever a record changes
    std::map<std::string, Entry, std::less<>> resources;
    std::vector<RecordedRequest> records;
    uint32_t connectionCount = 0;

    // Reads atomics only, which is why connection threads may call it while stop() holds the
    // lifecycle mutex.
    std::string baseUrl() const {
        return std::string(isHttps ? "https" : "http") + "://127.0.0.1:" + std::to_string(port.load());
    }

    // The connection loop's handlers (on its thread).
    void accepted();
    std::string headFailed(http::HeadFailure failure, std::string_view received, uint32_t number);
    void requestArrived(http::AcceptedRequest&& accepted);
    // Answers one request on its own thread.
    void serve(http::ServerConnection& connection, const RecordedRequest& request, size_t index,
               const std::shared_ptr<const Resource>& found, bool isFirst);
    // The resource for a target and whether this is its first request; null when unregistered.
    std::pair<std::shared_ptr<const Resource>, bool> lookup(const std::string& target);
    size_t record(RecordedRequest request);
};

void HttpFaultServer::State::accepted() {
    std::lock_guard lock(mutex);
    ++connectionCount;
    changed.notify_all();
}

// Returns an index and not a reference, because the vector may move its elements when another
// request is appended. Records are not removed, so the index stays valid.
size_t HttpFaultServer::State::record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(request));
    changed.notify_all();
    return records.size() - 1;
}

std::string HttpFaultServer::State::headFailed(http::HeadFailure failure, std::string_view received,
                                               uint32_t number) {
    // A client that sent nothing is not a request; an eviction never happens at this server's
    // limits but would close at once.
    if (received.empty() || failure == http::HeadFailure::kEvicted) {
        return {};
    }
    // Method and target stay empty in this record. Its end is set from the beginning, so
    // waitForResponsesToEnd() does not wait for it.
    RecordedRequest request;
    request.connectionNumber = number;
    request.status = 400;
    request.end = ResponseEnd::kBadRequest;
    record(std::move(request));
    return std::string(kBadRequestAnswer);
}

void HttpFaultServer::State::requestArrived(http::AcceptedRequest&& accepted) {
    RecordedRequest request;
    request.connectionNumber = accepted.connectionNumber;
    request.receivedAt = std::chrono::steady_clock::now();
    request.method = std::move(accepted.head.method);
    request.target = std::move(accepted.head.target);
    request.version = std::move(accepted.head.version);
    request.headers = std::move(accepted.head.headers);
    // The resource is chosen before the request is recorded: a test that sees the request may
    // change what the path serves next without changing this answer.
    auto [found, isFirst] = lookup(request.target);
    const size_t index = record(request);
    auto connection =
        std::make_shared<http::ServerConnection>(std::move(accepted.transport), accepted.stopFd);
    const bool started = connectionThreads.start(
        [this, connection, request = std::move(request), index, found = std::move(found), isFirst = isFirst] {
            blockSigpipeOnThisThread();
            serve(*connection, request, index, found, isFirst);
        });
    if (!started) {
        connection->reset();
    }
}

void HttpFaultServer::State::serve(http::ServerConnection& connection, const RecordedRequest& request,
                                   size_t index, const std::shared_ptr<const Resource>& found, bool isFirst) {
    // The record is looked up again under the lock for each change, as the vector may have moved
    // since the last one. Waiting tests are woken after each change, so they can follow a response
    // while it is being sent.
    const auto update = [this, index](auto&& change) {
        std::lock_guard lock(mutex);
        change(records[index]);
        changed.notify_all();
    };
    // Built once and shared by the connection threads, which only read it.
    static const Resource kNotFound = Resource::withStatus(404, "not found\n");
    const Resource& resource = found ? *found : kNotFound;
    const detail::ResponseProgress progress{
        [&](int status) { update([status](RecordedRequest& r) { r.status = status; }); },
        [&](uint64_t bytes) { update([bytes](RecordedRequest& r) { r.bodyBytesSent = bytes; }); },
    };
    const detail::ResponseOutcome outcome =
        detail::sendResponse(connection, resource, request, isFirst, baseUrl(), progress);
    // The end is recorded before the close, whose drain may take a moment after the client has
    // everything.
    update([&](RecordedRequest& r) { r.end = outcome.end; });
    // A drop without the abortive flag ends with FIN like a complete response. The client can tell
    // the two apart only by the framing, such as fewer bytes than Content-Length or a missing last
    // chunk.
    if (outcome.abortiveClose) {
        connection.reset();
    } else {
        connection.closeGracefully(kDrainMs);
    }
}

std::pair<std::shared_ptr<const Resource>, bool> HttpFaultServer::State::lookup(const std::string& target) {
    std::lock_guard lock(mutex);
    // The exact target goes first, so "/a?x=1" can be registered by itself; failing that, the
    // query is cut and "/a" is tried. Without a question mark, find() returns npos and the second
    // search uses the whole target again.
    auto it = resources.find(target);
    if (it == resources.end()) {
        it = resources.find(std::string_view(target).substr(0, target.find('?')));
    }
    if (it == resources.end()) {
        return {nullptr, false};
    }
    // Counting under the lock makes exactly one of several simultaneous requests the first.
    // Requests that differ only in the query share a count when they fall back to the same entry.
    // The returned pointer keeps the resource alive if add() replaces it meanwhile.
    return {it->second.resource, ++it->second.requestCount == 1};
}

HttpFaultServer::HttpFaultServer()
    : state(std::make_unique<State>()) {}

HttpFaultServer::~HttpFaultServer() {
    // Joins the connection threads before State is freed, since they hold a plain pointer to it.
    stop();
}

bool HttpFaultServer::start(TlsMode mode) {
    std::lock_guard lifecycle(state->lifecycleMutex);
    if (state->hasStarted) {
        return false;
    }
    // Set before anything can fail, so a failed start is final and later calls return false as
    // well.
    state->hasStarted = true;
    if (mode == TlsMode::kHttps) {
        // Has to be finished before the loop starts, because makeTransport reads the context
        // without a lock.
        state->tls = detail::makeSelfSignedTlsIdentity();
        if (!state->tls.context) {
            return false;
        }
    }
    http::ConnectionLoopOptions options;
    options.host = "127.0.0.1";
    options.backlog = 64;
    options.maxHeadBytes = kMaxRequestHeadBytes;
    options.headTimeoutMs = kRequestTimeoutMs;
    // The handlers keep this plain pointer. It stays valid because State lives on the heap, owns
    // the loop and is freed after the destructor's stop().
    State* s = state.get();
    http::ConnectionLoopHandlers handlers;
    if (mode == TlsMode::kHttps) {
        handlers.makeTransport = [s](int fd) {
            return std::make_unique<detail::TlsTransport>(fd, s->tls.context.get());
        };
    }
    handlers.accepted = [s](uint32_t) { s->accepted(); };
    handlers.failed = [s](http::HeadFailure failure, std::string_view received, const std::string&,
                          uint32_t number) { return s->headFailed(failure, received, number); };
    handlers.request = [s](http::AcceptedRequest&& request) { s->requestArrived(std::move(request)); };
    state->loop = http::ConnectionLoop::start(options, std::move(handlers), nullptr);
    if (!state->loop) {
        return false;
    }
    state->isHttps = mode == TlsMode::kHttps;
    state->port = state->loop->port();
    return true;
}

void HttpFaultServer::stop() {
    std::lock_guard lifecycle(state->lifecycleMutex);
    // The loop goes first, so that no further request starts a thread while the existing ones are
    // joined. Without a started loop there is nothing to stop, and the call does no harm.
    if (state->loop) {
        state->loop->stop();
    }
    state->connectionThreads.joinAll();
    // The loop (and its stop descriptor, readable from now on) stays until destruction, so that a
    // second stop() or a late wait still sees the server as stopped.
}

uint16_t HttpFaultServer::port() const {
    return state->port;
}

std::string HttpFaultServer::baseUrl() const {
    return state->baseUrl();
}

std::string HttpFaultServer::url(std::string_view path) const {
    return state->baseUrl() + std::string(path);
}

std::string HttpFaultServer::certificatePem() const {
    // start() writes the identity under this mutex, so the call waits for a start() or stop() in
    // progress. For plain HTTP the result is empty.
    std::lock_guard lifecycle(state->lifecycleMutex);
    return state->tls.certificatePem;
}

void HttpFaultServer::add(std::string path, Resource resource) {
    resource.broadcastStartNs = monotonicNs();
    std::lock_guard lock(state->mutex);
    state->resources[std::move(path)] = State::Entry{std::make_shared<const Resource>(std::move(resource))};
}

void HttpFaultServer::addRedirectChain(const std::vector<std::string>& paths, std::string_view finalPath) {
    // Paths a, b, c with final path d give a to b, b to c and c to d. The final path itself is not
    // registered here.
    for (size_t i = 0; i < paths.size(); ++i) {
        add(paths[i], Resource::redirect(i + 1 < paths.size() ? paths[i + 1] : std::string(finalPath)));
    }
}

uint32_t HttpFaultServer::connectionCount() const {
    std::lock_guard lock(state->mutex);
    return state->connectionCount;
}

std::vector<RecordedRequest> HttpFaultServer::requests() const {
    std::lock_guard lock(state->mutex);
    // A copy, so the caller's snapshot does not change as further requests come in.
    return state->records;
}

std::vector<RecordedRequest> HttpFaultServer::requestsFor(std::string_view path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lock(state->mutex);
    for (const RecordedRequest& r : state->records) {
        // A path given without a query also matches targets that carry one: "/a" finds "/a?x=1",
        // but "/a?x=1" finds only that exact target.
        if (r.target == path || std::string_view(r.target).substr(0, r.target.find('?')) == path) {
            out.push_back(r);
        }
    }
    return out;
}

bool HttpFaultServer::waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->mutex);
    // `done` runs with the mutex held, so it must look only at the records passed to it; calling
    // requests() or add() from inside would deadlock. It is tested at once, after each wake-up and
    // a last time at the timeout, and that last result is returned.
    return state->changed.wait_for(lock, timeout, [&] { return done(state->records); });
}

bool HttpFaultServer::waitForRequestCount(size_t count, std::chrono::milliseconds timeout) const {
    // Counts records of all paths, including heads that were answered with 400.
    return waitUntil([count](const std::vector<RecordedRequest>& r) { return r.size() >= count; }, timeout);
}

bool HttpFaultServer::waitForResponsesToEnd(std::chrono::milliseconds timeout) const {
    // True at once when there are no records yet, so a test that expects a request should first
    // wait for it with waitForRequestCount().
    return waitUntil(
        [](const std::vector<RecordedRequest>& records) {
            return std::none_of(records.begin(), records.end(),
                                [](const RecordedRequest& r) { return r.end == ResponseEnd::kPending; });
        },
        timeout);
}

} // namespace ondabar::test
