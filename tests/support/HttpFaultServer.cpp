#include "tests/support/HttpFaultServer.h"

#include "platform/Clock.h"
#include "tests/support/FaultConnection.h"
#include "tests/support/FaultResponse.h"
#include "tests/support/FaultTls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <list>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ondabar::test {

using detail::FaultConnection;

namespace {

constexpr uint64_t kRequestTimeoutNs = 10ull * 1000000000;
constexpr size_t kMaxRequestHeadBytes = 65536;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Where the request head ends (just past the blank line), accepting LF-only line ends as well.
size_t headEnd(const std::string& in) {
    const size_t crlf = in.find("\r\n\r\n");
    const size_t lf = in.find("\n\n");
    const size_t a = crlf == std::string::npos ? std::string::npos : crlf + 4;
    const size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
    return std::min(a, b);
}

// Fills method, target, version and headers; false when the head is not a request.
bool parseRequestHead(std::string_view head, RecordedRequest& request) {
    bool first = true;
    while (!head.empty()) {
        const size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            first = false;
            const size_t sp1 = line.find(' ');
            const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
                return false;
            }
            request.method = line.substr(0, sp1);
            request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            request.version = line.substr(sp2 + 1);
            if (request.target.front() != '/' || request.version.rfind("HTTP/", 0) != 0) {
                return false;
            }
            continue;
        }
        if (line.empty()) {
            break;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return !first;
}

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

uint8_t patternByte(uint64_t offset) {
    uint64_t x = offset + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>((x ^ (x >> 31)) >> 56);
}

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
    return file(patternBytes(0, lengthBytes), std::move(contentType));
}

Resource Resource::icy(StatusLineKind lineKind, std::string name, std::string contentType,
                       std::optional<std::string> bytes) {
    Resource r;
    r.statusLine = lineKind;
    r.icyName = std::move(name);
    r.contentType = std::move(contentType);
    r.headerSeparator = ":";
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

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            const size_t start = value.find_first_not_of(" \t");
            return start == std::string::npos ? std::string() : value.substr(start);
        }
    }
    return std::nullopt;
}

struct HttpFaultServer::State {
    struct Entry {
        std::shared_ptr<const Resource> resource;
        uint32_t requestCount = 0;
    };
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    // Immutable while threads run (set in start() before any thread exists).
    int listenFd = -1;
    int stopFd = -1; // eventfd written once by stop(), never read: readable from then on
    detail::TlsIdentity tls;
    std::atomic<uint16_t> port{0};
    std::atomic<bool> isHttps{false};

    std::mutex lifecycleMutex; // serialises start() and stop()
    bool hasStarted = false;   // protected by lifecycleMutex
    std::thread acceptThread;  // protected by lifecycleMutex

    mutable std::mutex mutex;                // protects everything below
    mutable std::condition_variable changed; // signalled whenever a record changes
    std::map<std::string, Entry, std::less<>> resources;
    std::vector<RecordedRequest> records;
    std::list<Worker> workers;
    uint32_t connectionCount = 0;

    std::string baseUrl() const {
        return std::string(isHttps ? "https" : "http") + "://127.0.0.1:" + std::to_string(port.load());
    }

    void acceptLoop();
    void serveConnection(int fd, uint32_t number);
    // The resource for a target and whether this is its first request; null when unregistered.
    std::pair<std::shared_ptr<const Resource>, bool> lookup(const std::string& target);
    void reapFinishedWorkers();
};

void HttpFaultServer::State::reapFinishedWorkers() {
    std::list<Worker> done;
    {
        std::lock_guard lock(mutex);
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if (it->finished) {
                done.splice(done.end(), workers, it);
            }
            it = next;
        }
    }
    for (Worker& w : done) {
        w.thread.join();
    }
}

void HttpFaultServer::State::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        reapFinishedWorkers();
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex);
        const uint32_t number = ++connectionCount;
        Worker& worker = workers.emplace_back();
        worker.thread = std::thread([this, fd, number, &worker] {
            serveConnection(fd, number);
            worker.finished = true;
        });
        changed.notify_all();
    }
}

std::pair<std::shared_ptr<const Resource>, bool> HttpFaultServer::State::lookup(const std::string& target) {
    std::lock_guard lock(mutex);
    auto it = resources.find(target);
    if (it == resources.end()) {
        it = resources.find(std::string_view(target).substr(0, target.find('?')));
    }
    if (it == resources.end()) {
        return {nullptr, false};
    }
    return {it->second.resource, ++it->second.requestCount == 1};
}

void HttpFaultServer::State::serveConnection(int fd, uint32_t number) {
    blockSigpipeOnThisThread();
    FaultConnection connection(fd, stopFd, tls.context.get());
    const uint64_t deadline = monotonicNs() + kRequestTimeoutNs;
    if (connection.handshake(deadline) != FaultConnection::Io::kOk) {
        connection.closeGracefully();
        return;
    }
    std::string in;
    size_t end = std::string::npos;
    while ((end = headEnd(in)) == std::string::npos && in.size() < kMaxRequestHeadBytes) {
        if (connection.readSome(in, deadline) != FaultConnection::Io::kOk) {
            break;
        }
    }
    if (in.empty()) {
        connection.closeGracefully();
        return;
    }

    RecordedRequest request;
    request.connectionNumber = number;
    const bool isRequest =
        end != std::string::npos && parseRequestHead(std::string_view(in).substr(0, end), request);
    size_t index = 0;
    {
        std::lock_guard lock(mutex);
        index = records.size();
        records.push_back(request);
        changed.notify_all();
    }
    const auto update = [this, index](auto&& change) {
        std::lock_guard lock(mutex);
        change(records[index]);
        changed.notify_all();
    };
    if (!isRequest) {
        connection.sendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        update([](RecordedRequest& r) {
            r.status = 400;
            r.end = ResponseEnd::kBadRequest;
        });
        connection.closeGracefully();
        return;
    }

    static const Resource kNotFound = Resource::withStatus(404, "not found\n");
    const auto [found, isFirst] = lookup(request.target);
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
    if (outcome.abortiveClose) {
        connection.reset();
    } else {
        connection.closeGracefully();
    }
}

HttpFaultServer::HttpFaultServer()
    : state(std::make_unique<State>()) {}

HttpFaultServer::~HttpFaultServer() {
    stop();
    if (state->stopFd >= 0) {
        ::close(state->stopFd);
    }
}

bool HttpFaultServer::start(TlsMode mode) {
    std::lock_guard lifecycle(state->lifecycleMutex);
    if (state->hasStarted) {
        return false;
    }
    state->hasStarted = true;
    if (mode == TlsMode::kHttps) {
        state->tls = detail::makeSelfSignedTlsIdentity();
        if (!state->tls.context) {
            return false;
        }
    }
    state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (state->stopFd < 0 || state->listenFd < 0 ||
        ::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state->listenFd, 64) != 0 ||
        ::getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return false; // stop() closes what was opened
    }
    state->isHttps = mode == TlsMode::kHttps;
    state->port = ntohs(address.sin_port);
    state->acceptThread = std::thread([s = state.get()] { s->acceptLoop(); });
    return true;
}

void HttpFaultServer::stop() {
    std::lock_guard lifecycle(state->lifecycleMutex);
    if (state->stopFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(state->stopFd, &one, sizeof one);
    }
    if (state->acceptThread.joinable()) {
        state->acceptThread.join();
    }
    std::list<State::Worker> workers;
    {
        std::lock_guard lock(state->mutex);
        workers.swap(state->workers);
    }
    for (State::Worker& w : workers) {
        w.thread.join();
    }
    if (state->listenFd >= 0) {
        ::close(state->listenFd);
        state->listenFd = -1;
    }
    // The stop descriptor stays open (and readable) until destruction, so that a second stop() or
    // a late wait still sees the server as stopped.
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
    std::lock_guard lifecycle(state->lifecycleMutex);
    return state->tls.certificatePem;
}

void HttpFaultServer::add(std::string path, Resource resource) {
    std::lock_guard lock(state->mutex);
    state->resources[std::move(path)] = State::Entry{std::make_shared<const Resource>(std::move(resource))};
}

void HttpFaultServer::addRedirectChain(const std::vector<std::string>& paths, std::string_view finalPath) {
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
    return state->records;
}

std::vector<RecordedRequest> HttpFaultServer::requestsFor(std::string_view path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lock(state->mutex);
    for (const RecordedRequest& r : state->records) {
        if (r.target == path || std::string_view(r.target).substr(0, r.target.find('?')) == path) {
            out.push_back(r);
        }
    }
    return out;
}

bool HttpFaultServer::waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return done(state->records); });
}

bool HttpFaultServer::waitForRequestCount(size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([count](const std::vector<RecordedRequest>& r) { return r.size() >= count; }, timeout);
}

bool HttpFaultServer::waitForResponsesToEnd(std::chrono::milliseconds timeout) const {
    return waitUntil(
        [](const std::vector<RecordedRequest>& records) {
            return std::none_of(records.begin(), records.end(),
                                [](const RecordedRequest& r) { return r.end == ResponseEnd::kPending; });
        },
        timeout);
}

} // namespace ondabar::test
