#include "tests/support/ImpairmentProxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ondabar::test {
namespace {

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t toNs(std::chrono::milliseconds ms) {
    return static_cast<int64_t>(ms.count()) * 1'000'000;
}

constexpr uint64_t kListenerKey = UINT64_MAX;
constexpr uint64_t kWakeKey = UINT64_MAX - 1;
constexpr size_t kReadBytes = 16384;
constexpr size_t kHeadLimitBytes = 65536;

// Closes `fd` so that the peer gets an RST instead of a FIN.
void closeWithReset(int fd) {
    if (fd < 0)
        return;
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

struct Segment {
    std::string bytes; // empty: the sender's end of stream, passed on as a FIN
    size_t written = 0;
    int64_t dueNs = 0;
    size_t record = SIZE_MAX; // index into the segment records, when kept
};

// One direction of a connection: what was read from its sender and waits to be written.
struct Pipe {
    std::deque<Segment> queue;
    size_t queuedBytes = 0;
    int64_t lastDueNs = 0;
    bool sourceEnded = false;     // the sender closed its side (read gave 0)
    bool finished = false;        // that end was passed on
    bool blockedOnSocket = false; // the last write would have blocked
    double tokens = 0;
    int64_t tokensAtNs = 0;

    bool wantsToRead() const { return !sourceEnded && queuedBytes < ImpairmentProxy::kHoldBytes; }
};

struct Connection {
    uint32_t id = 0;
    size_t record = 0;
    int client = -1;
    int upstream = -1;
    bool connecting = false;      // the upstream connect is in progress
    bool connectDeferred = false; // accepted during a blackhole: connect when it ends
    Pipe up;                      // client to upstream
    Pipe down;                    // upstream to client
    std::string head;             // the client's bytes of the request head being read
    bool sawRequestLine = false;
    uint32_t clientEvents = 0;
    uint32_t upstreamEvents = 0;
    bool clientWatched = false;
    bool upstreamWatched = false;

    bool upstreamReady() const { return upstream >= 0 && !connecting && !connectDeferred; }
};

} // namespace

struct ImpairmentProxy::Impl {
    ImpairmentScenario scenario;
    std::mt19937_64 random;
    int listener = -1;
    int epoll = -1;
    int wake = -1;
    uint16_t listenPort = 0;
    uint16_t upstreamPort = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> epochNs{0};

    // Loop thread only.
    std::map<uint32_t, Connection> open;
    uint32_t nextId = 1;
    size_t nextReset = 0;
    int64_t seenEpochNs = 0;

    // Guarded by `mutex`: what the tests and the bench read.
    mutable std::mutex mutex;
    std::vector<ProxyConnectionRecord> connectionRecords;
    std::vector<ProxySegmentRecord> segmentRecords;
    size_t requests = 0;

    explicit Impl(ImpairmentScenario s)
        : scenario(std::move(s))
        , random(scenario.seed) {
        std::sort(scenario.resets.begin(), scenario.resets.end());
    }

    double seconds(int64_t ns) const { return static_cast<double>(ns - epochNs.load()) / 1e9; }
    int64_t scenarioNs(int64_t ns) const { return ns - epochNs.load(); }

    // The end of the blackhole `now` is in, or 0 when it is in none.
    int64_t blackholeEndNs(int64_t now) const {
        const int64_t t = scenarioNs(now);
        int64_t end = 0;
        for (const auto& b : scenario.blackholes)
            if (t >= toNs(b.at) && t < toNs(b.at) + toNs(b.length))
                end = std::max(end, epochNs.load() + toNs(b.at) + toNs(b.length));
        return end;
    }

    int64_t delayNs(int64_t now) {
        int64_t jitter = toNs(scenario.jitter);
        if (const auto& bursts = scenario.jitterBursts; bursts && bursts->every.count() > 0) {
            const int64_t t = scenarioNs(now);
            if (t >= toNs(bursts->every) && t % toNs(bursts->every) < toNs(bursts->length))
                jitter = toNs(bursts->jitter);
        }
        int64_t extra = 0;
        if (jitter > 0)
            extra = std::uniform_int_distribution<int64_t>(0, jitter)(random);
        return toNs(scenario.latency) + extra;
    }

    double bucketDepth() const {
        return static_cast<double>(scenario.burstBytes ? scenario.burstBytes : kSegmentBytes);
    }

    void run();
    void accept();
    void startConnect(Connection& c);
    void finishConnect(Connection& c);
    bool readInto(Connection& c, bool fromUpstream, int64_t now, bool ignoreCap);
    void noteRequestHeads(Connection& c, const char* data, size_t n);
    bool flush(Connection& c, Pipe& p, int fd, ProxyDirection direction, int64_t now);
    int64_t nextWakeNs(int64_t now);
    void updateInterest(Connection& c);
    void watch(int fd, uint64_t key, uint32_t events, uint32_t& current, bool& watched);
    void end(uint32_t id, ProxyConnectionEnd how, bool reset);
    void fireResets(int64_t now);
};

ImpairmentProxy::ImpairmentProxy(ImpairmentScenario scenario)
    : impl_(std::make_unique<Impl>(std::move(scenario))) {}

ImpairmentProxy::~ImpairmentProxy() {
    stop();
}

bool ImpairmentProxy::start(uint16_t upstreamPort, uint16_t listenPort) {
    stop();
    Impl& d = *impl_;
    d.stopping = false;
    d.upstreamPort = upstreamPort;
    d.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (d.listener < 0)
        return false;
    const int one = 1;
    setsockopt(d.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopbackAddress(listenPort);
    socklen_t length = sizeof address;
    if (bind(d.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(d.listener, 64) != 0 ||
        getsockname(d.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(d.listener);
        d.listener = -1;
        return false;
    }
    d.listenPort = ntohs(address.sin_port);
    d.epoll = epoll_create1(EPOLL_CLOEXEC);
    d.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerKey;
    epoll_ctl(d.epoll, EPOLL_CTL_ADD, d.listener, &ev);
    ev.data.u64 = kWakeKey;
    epoll_ctl(d.epoll, EPOLL_CTL_ADD, d.wake, &ev);
    d.epochNs = steadyNs();
    d.seenEpochNs = d.epochNs;
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

void ImpairmentProxy::stop() {
    Impl& d = *impl_;
    if (!d.thread.joinable())
        return;
    d.stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(d.wake, &one, sizeof one);
    d.thread.join();
    close(d.listener);
    close(d.epoll);
    close(d.wake);
    d.listener = d.epoll = d.wake = -1;
}

void ImpairmentProxy::startScenarioClock() {
    Impl& d = *impl_;
    d.epochNs = steadyNs();
    const uint64_t one = 1;
    if (d.wake >= 0) [[maybe_unused]]
        const ssize_t n = write(d.wake, &one, sizeof one);
}

uint16_t ImpairmentProxy::port() const {
    return impl_->listenPort;
}

std::vector<ProxyConnectionRecord> ImpairmentProxy::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connectionRecords;
}

std::vector<ProxySegmentRecord> ImpairmentProxy::segments() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->segmentRecords;
}

size_t ImpairmentProxy::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

double ImpairmentProxy::now() const {
    return impl_->seconds(steadyNs());
}

void ImpairmentProxy::Impl::run() {
    epoll_event events[64];
    while (!stopping) {
        const int64_t now = steadyNs();
        if (epochNs.load() != seenEpochNs) { // the scenario clock started again
            seenEpochNs = epochNs.load();
            nextReset = 0;
        }
        fireResets(now);
        const bool dark = blackholeEndNs(now) != 0;
        std::vector<uint32_t> failed;
        for (auto& [id, c] : open) {
            if (c.connectDeferred && !dark)
                startConnect(c);
            if (c.upstream < 0 && !c.connectDeferred) {
                failed.push_back(id);
                continue;
            }
            if (!flush(c, c.up, c.upstreamReady() ? c.upstream : -1, ProxyDirection::kUp, now) ||
                !flush(c, c.down, c.client, ProxyDirection::kDown, now) || (c.up.finished && c.down.finished))
                failed.push_back(id);
        }
        for (const uint32_t id : failed) {
            const Connection& c = open.at(id);
            end(id,
                c.upstream < 0 && !c.connectDeferred ? ProxyConnectionEnd::kUpstreamRefused
                                                     : ProxyConnectionEnd::kClosed,
                c.upstream < 0);
        }
        for (auto& [id, c] : open)
            updateInterest(c);

        const int64_t wakeAt = nextWakeNs(steadyNs());
        int timeoutMs = -1;
        if (wakeAt != INT64_MAX)
            timeoutMs =
                static_cast<int>(std::clamp<int64_t>((wakeAt - steadyNs() + 999'999) / 1'000'000, 0, 60'000));
        const int n = epoll_wait(epoll, events, 64, timeoutMs);
        const int64_t woke = steadyNs();
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kListenerKey) {
                accept();
                continue;
            }
            if (key == kWakeKey) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t r = read(wake, &value, sizeof value);
                continue;
            }
            const auto it = open.find(static_cast<uint32_t>(key >> 1));
            if (it == open.end())
                continue;
            Connection& c = it->second;
            const bool isUpstream = key & 1;
            const uint32_t what = events[i].events;
            if (isUpstream && c.connecting) {
                finishConnect(c);
                continue;
            }
            if ((what & EPOLLHUP) && !(what & EPOLLERR) && (isUpstream ? c.down : c.up).sourceEnded) {
                // Both directions of this side are closed: nothing more can pass through it.
                end(c.id, ProxyConnectionEnd::kClosed, false);
                continue;
            }
            bool ok = true;
            if (what & EPOLLERR) {
                ok = false;
            } else {
                if (what & (EPOLLIN | EPOLLHUP))
                    ok = readInto(c, isUpstream, woke, (what & EPOLLHUP) != 0);
                if (what & EPOLLOUT)
                    (isUpstream ? c.up : c.down).blockedOnSocket = false;
            }
            if (!ok)
                end(c.id, ProxyConnectionEnd::kClosed, true);
        }
    }
    std::vector<uint32_t> ids;
    for (const auto& [id, c] : open)
        ids.push_back(id);
    for (const uint32_t id : ids)
        end(id, ProxyConnectionEnd::kProxyStopped, false);
}

void ImpairmentProxy::Impl::accept() {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int64_t now = steadyNs();
        const uint32_t id = nextId++;
        Connection c;
        c.id = id;
        c.client = fd;
        c.up.tokens = c.down.tokens = bucketDepth();
        c.up.tokensAtNs = c.down.tokensAtNs = now;
        {
            std::lock_guard lock(mutex);
            c.record = connectionRecords.size();
            ProxyConnectionRecord record;
            record.id = c.id;
            record.acceptedSeconds = seconds(now);
            connectionRecords.push_back(record);
        }
        Connection& placed = open.emplace(id, std::move(c)).first->second;
        if (blackholeEndNs(now) != 0)
            placed.connectDeferred = true;
        else
            startConnect(placed);
    }
}

void ImpairmentProxy::Impl::startConnect(Connection& c) {
    c.connectDeferred = false;
    c.upstream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.upstream < 0)
        return;
    const int one = 1;
    setsockopt(c.upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address = loopbackAddress(upstreamPort);
    if (connect(c.upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return;
    if (errno == EINPROGRESS) {
        c.connecting = true;
        return;
    }
    close(c.upstream);
    c.upstream = -1; // refused: the loop resets the client
}

void ImpairmentProxy::Impl::finishConnect(Connection& c) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &error, &length);
    c.connecting = false;
    if (error == 0)
        return;
    epoll_ctl(epoll, EPOLL_CTL_DEL, c.upstream, nullptr);
    close(c.upstream);
    c.upstream = -1;
    c.upstreamWatched = false;
}

// Reads what the sender has into the pipe towards the other side; false when the sender failed
// (a reset), which is passed on.
bool ImpairmentProxy::Impl::readInto(Connection& c, bool fromUpstream, int64_t now, bool ignoreCap) {
    Pipe& p = fromUpstream ? c.down : c.up;
    const int fd = fromUpstream ? c.upstream : c.client;
    if (p.sourceEnded || (!ignoreCap && !p.wantsToRead()))
        return true;
    char buffer[kReadBytes];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const int64_t due = std::max(p.lastDueNs, now + delayNs(now));
    p.lastDueNs = due;
    if (n == 0) {
        p.sourceEnded = true;
        p.queue.push_back(Segment{{}, 0, due, SIZE_MAX});
        return true;
    }
    if (!fromUpstream)
        noteRequestHeads(c, buffer, static_cast<size_t>(n));
    for (size_t offset = 0; offset < static_cast<size_t>(n); offset += kSegmentBytes) {
        const size_t size = std::min(kSegmentBytes, static_cast<size_t>(n) - offset);
        Segment segment{std::string(buffer + offset, size), 0, due, SIZE_MAX};
        if (offset > 0) { // each segment draws its own delay, never overtaking the one ahead
            segment.dueNs = std::max(p.lastDueNs, now + delayNs(now));
            p.lastDueNs = segment.dueNs;
        }
        if (scenario.recordSegments) {
            std::lock_guard lock(mutex);
            segment.record = segmentRecords.size();
            segmentRecords.push_back(
                ProxySegmentRecord{c.id, fromUpstream ? ProxyDirection::kDown : ProxyDirection::kUp,
                                   static_cast<uint32_t>(size), seconds(now), seconds(segment.dueNs), -1});
        }
        p.queuedBytes += size;
        p.queue.push_back(std::move(segment));
    }
    return true;
}

void ImpairmentProxy::Impl::noteRequestHeads(Connection& c, const char* data, size_t n) {
    c.head.append(data, n);
    for (;;) {
        if (!c.sawRequestLine) {
            const size_t eol = c.head.find("\r\n");
            if (eol == std::string::npos)
                break;
            if (eol > 0) { // blank lines between requests are allowed and skipped
                std::lock_guard lock(mutex);
                connectionRecords[c.record].requestLines.push_back(c.head.substr(0, eol));
                ++requests;
                c.sawRequestLine = true;
                c.head.erase(0, eol);
            } else {
                c.head.erase(0, 2);
                continue;
            }
        }
        const size_t blank = c.head.find("\r\n\r\n");
        if (blank == std::string::npos)
            break;
        c.head.erase(0, blank + 4);
        c.sawRequestLine = false;
    }
    if (c.head.size() > kHeadLimitBytes) // not HTTP, or a body: stop looking
        c.head.erase(0, c.head.size() - 3);
}

// Writes what is due of `p` to `fd` (-1: its destination is not connected yet); false when the
// destination failed.
bool ImpairmentProxy::Impl::flush(Connection& c, Pipe& p, int fd, ProxyDirection direction, int64_t now) {
    if (fd < 0 || p.finished || blackholeEndNs(now) != 0)
        return true;
    const double depth = bucketDepth();
    if (scenario.bytesPerSecond) {
        p.tokens = std::min(depth, p.tokens + static_cast<double>(scenario.bytesPerSecond) *
                                                  static_cast<double>(now - p.tokensAtNs) / 1e9);
        p.tokensAtNs = now;
    }
    while (!p.queue.empty() && !p.blockedOnSocket) {
        Segment& s = p.queue.front();
        if (s.dueNs > now)
            break;
        if (s.bytes.empty()) {
            shutdown(fd, SHUT_WR);
            p.finished = true;
            p.queue.pop_front();
            return true;
        }
        size_t allowed = s.bytes.size() - s.written;
        if (scenario.bytesPerSecond) {
            if (p.tokens < std::min(static_cast<double>(allowed), depth))
                break;
            allowed = std::min(allowed, static_cast<size_t>(p.tokens));
        }
        // The clock is read again right before the write, so that a write the scheduler
        // delayed into a blackhole is not made, and the record says when it was made.
        const int64_t at = steadyNs();
        if (blackholeEndNs(at) != 0)
            break;
        const ssize_t n = send(fd, s.bytes.data() + s.written, allowed, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                p.blockedOnSocket = true;
                break;
            }
            return errno == EINTR;
        }
        s.written += static_cast<size_t>(n);
        if (scenario.bytesPerSecond)
            p.tokens -= static_cast<double>(n);
        std::lock_guard lock(mutex);
        auto& record = connectionRecords[c.record];
        (direction == ProxyDirection::kUp ? record.bytesUp : record.bytesDown) += static_cast<uint64_t>(n);
        if (s.written == s.bytes.size()) {
            if (s.record != SIZE_MAX)
                segmentRecords[s.record].writtenSeconds = seconds(at);
            p.queuedBytes -= s.bytes.size();
            p.queue.pop_front();
        }
    }
    return true;
}

int64_t ImpairmentProxy::Impl::nextWakeNs(int64_t now) {
    int64_t next = INT64_MAX;
    if (nextReset < scenario.resets.size())
        next = epochNs.load() + toNs(scenario.resets[nextReset]);
    const int64_t darkUntil = blackholeEndNs(now);
    for (const auto& [id, c] : open) {
        if (c.connectDeferred)
            next = std::min(next, darkUntil ? darkUntil : now);
        for (const Pipe* p : {&c.up, &c.down}) {
            if (p->queue.empty() || p->blockedOnSocket || p->finished || (p == &c.up && !c.upstreamReady()))
                continue;
            if (darkUntil) {
                next = std::min(next, darkUntil);
                continue;
            }
            const Segment& s = p->queue.front();
            if (s.dueNs > now) {
                next = std::min(next, s.dueNs);
            } else if (scenario.bytesPerSecond) {
                const double need = std::min(static_cast<double>(s.bytes.size() - s.written), bucketDepth());
                const double missing = std::max(0.0, need - p->tokens);
                next = std::min(
                    next,
                    now + std::max<int64_t>(
                              1'000'000, static_cast<int64_t>(missing * 1e9 /
                                                              static_cast<double>(scenario.bytesPerSecond))));
            } else {
                next = std::min(next, now);
            }
        }
    }
    return next;
}

void ImpairmentProxy::Impl::watch(int fd, uint64_t key, uint32_t events, uint32_t& current, bool& watched) {
    if (fd < 0)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (!watched) {
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
            watched = true;
            current = events;
        }
    } else if (events != current) {
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
        current = events;
    }
}

void ImpairmentProxy::Impl::updateInterest(Connection& c) {
    const uint64_t key = static_cast<uint64_t>(c.id) << 1;
    watch(c.client, key, (c.up.wantsToRead() ? EPOLLIN : 0u) | (c.down.blockedOnSocket ? EPOLLOUT : 0u),
          c.clientEvents, c.clientWatched);
    if (c.upstream >= 0) {
        uint32_t events = c.connecting ? EPOLLOUT : 0u;
        if (!c.connecting)
            events |= (c.down.wantsToRead() ? EPOLLIN : 0u) | (c.up.blockedOnSocket ? EPOLLOUT : 0u);
        watch(c.upstream, key | 1, events, c.upstreamEvents, c.upstreamWatched);
    }
}

// Closes both sides of a connection and records how it ended; `reset` closes with an RST.
void ImpairmentProxy::Impl::end(uint32_t id, ProxyConnectionEnd how, bool reset) {
    const auto it = open.find(id);
    if (it == open.end())
        return;
    Connection& c = it->second;
    { // recorded first: the peers learn of the end as the sockets close
        std::lock_guard lock(mutex);
        auto& record = connectionRecords[c.record];
        record.end = how;
        record.endedSeconds = seconds(steadyNs());
    }
    for (const int fd : {c.client, c.upstream}) {
        if (fd < 0)
            continue;
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        if (reset)
            closeWithReset(fd);
        else
            close(fd);
    }
    open.erase(it);
}

void ImpairmentProxy::Impl::fireResets(int64_t now) {
    bool due = false;
    while (nextReset < scenario.resets.size() && scenarioNs(now) >= toNs(scenario.resets[nextReset])) {
        ++nextReset;
        due = true;
    }
    if (!due)
        return;
    std::vector<uint32_t> ids;
    for (const auto& [id, c] : open)
        ids.push_back(id);
    for (const uint32_t id : ids)
        end(id, ProxyConnectionEnd::kReset, true);
}

} // namespace ondabar::test
