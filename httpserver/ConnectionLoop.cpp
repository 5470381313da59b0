#include "httpserver/ConnectionLoop.h"

#include "platform/Clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ondabar::http {

namespace {

constexpr int kMaxEventsPerWait = 256;
constexpr int kMaxAcceptsPerWake = 256;
constexpr size_t kReadChunkBytes = 4096;
constexpr uint64_t kAcceptPauseMs = 100;
// What one connection may send in one turn of the loop, so that a fast reader of a large file
// does not hold up the others (level-triggered, it is served again in the next turn).
constexpr size_t kSendBudgetBytes = 256 * 1024;

// Tags told apart from connection records in epoll's user data.
char listenTag;
char stopTag;
char wakeTag;

// Gives an empty string for any family other than IPv4 and IPv6.
std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, host, sizeof host);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, host, sizeof host);
    }
    return host;
}

// The socket's own address in URL form (IPv6 in brackets).
std::string localHostOf(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return {};
    }
    const std::string text = addressText(local);
    return local.ss_family == AF_INET6 ? "[" + text + "]" : text;
}

// Binds and listens on the first address `host` resolves to; -1 with `error` set otherwise.
int listenOn(const ConnectionLoopOptions& options, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(options.port);
    // With AI_PASSIVE, a null host resolves to the wildcard address, so an empty option listens on
    // all interfaces.
    const int gai = ::getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(), portText.c_str(),
                                  &hints, &found);
    if (gai != 0) {
        error = "cannot resolve " + options.host + ": " + gai_strerror(gai);
        return -1;
    }
    int fd = -1;
    std::string lastError = "no address";
    // Candidates are tried in turn until one both binds and listens. The socket must be
    // non-blocking, because acceptAll() calls accept4 until it reports that nothing is queued.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, options.backlog) == 0) {
            break;
        }
        // Saved before close(), which may overwrite errno.
        lastError = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + options.host + ":" + portText + ": " + lastError;
    }
    return fd;
}

} // namespace

struct ConnectionLoop::Waiting {
    enum class Phase {
        kHandshake, // the transport's own set-up
        kHead,      // reading the request head
        kAnswer,    // sending an answer (an error answer, or one handed over by the owner)
        kLinger,    // answer sent and write side shut: reading away until the peer closes
        kClosed,    // dropped; destroyed after the current batch of events
    };
    std::unique_ptr<Transport> transport;
    Phase phase = Phase::kHandshake;
    std::string buffer; // head bytes received, or answer bytes to send
    size_t bufferSent = 0;
    // A handed-over answer's file part, sent after `buffer`.
    UniqueFd file;
    int64_t fileOffset = 0;
    int64_t fileLeft = 0;
    // A handed-over answer: kept in `sending_`, cut when idle for sendIdleTimeoutMs.
    bool isSending = false;
    uint64_t lastProgressMs = 0;
    std::string remoteAddress;
    uint32_t number = 0;
    uint32_t events = 0; // epoll interest now
    // The record's own list position, which lets it be moved or removed without a search; splicing
    // keeps the iterator valid.
    std::list<Waiting>::iterator self;
    // Meaningful only while hasDeadline is true; erasing it at any other time would be undefined.
    std::multimap<uint64_t, Waiting*>::iterator deadline;
    bool hasDeadline = false;
};

std::unique_ptr<ConnectionLoop> ConnectionLoop::start(const ConnectionLoopOptions& options,
                                                      ConnectionLoopHandlers handlers, std::string* error) {
    std::string message;
    const int listenFd = listenOn(options, message);
    if (listenFd < 0) {
        if (error) {
            *error = message;
        }
        return nullptr;
    }
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || stopFd < 0 || wakeFd < 0) {
        if (error) {
            *error = std::string("epoll/eventfd: ") + std::strerror(errno);
        }
        for (const int fd : {listenFd, epollFd, stopFd, wakeFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    uint16_t port = 0;
    const std::string hostText = localHostOf(listenFd);
    if (bound.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    } else if (bound.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    epoll_event listenEvent{EPOLLIN, {.ptr = &listenTag}};
    epoll_event stopEvent{EPOLLIN, {.ptr = &stopTag}};
    epoll_event wakeEvent{EPOLLIN, {.ptr = &wakeTag}};
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &listenEvent);
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &stopEvent);
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wakeEvent);
    std::unique_ptr<ConnectionLoop> loop(new ConnectionLoop(options, std::move(handlers), listenFd, epollFd,
                                                            stopFd, wakeFd, port, std::move(hostText)));
    loop->thread_ = std::thread([self = loop.get()] { self->run(); });
    return loop;
}

ConnectionLoop::ConnectionLoop(const ConnectionLoopOptions& options, ConnectionLoopHandlers handlers,
                               int listenFd, int epollFd, int stopFd, int wakeFd, uint16_t port,
                               std::string hostText)
    : options_(options)
    , handlers_(std::move(handlers))
    , listenFd_(listenFd)
    , epollFd_(epollFd)
    , stopFd_(stopFd)
    , wakeFd_(wakeFd)
    , port_(port)
    , hostText_(std::move(hostText)) {}

ConnectionLoop::~ConnectionLoop() {
    stop();
    ::close(epollFd_);
    ::close(stopFd_);
    ::close(wakeFd_);
}

void ConnectionLoop::stop() {
    if (!hasStopped_.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    }
    std::lock_guard lock(stopMutex_);
    {
        // From here on answers handed over are closed at once; those not yet taken are closed now.
        std::lock_guard handedLock(handedMutex_);
        isTakingAnswers_ = false;
        handed_.clear();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard resetLock(resetMutex_);
        isResetEnding_ = true;
    }
    resetWake_.notify_all();
    if (resetThread_.joinable()) {
        resetThread_.join();
    }
    // Closed once the loop is done with it: from now on connections are refused.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void ConnectionLoop::run() {
    // Plain sockets write with MSG_NOSIGNAL, but a wrapping transport (TLS) writes through
    // write(2): a peer that went away must not end the process with SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    epoll_event events[kMaxEventsPerWait];
    for (;;) {
        int timeoutMs = -1;
        const uint64_t now = monotonicMs();
        if (!deadlines_.empty()) {
            timeoutMs =
                static_cast<int>(deadlines_.begin()->first > now ? deadlines_.begin()->first - now : 0);
        }
        if (acceptPausedUntilMs_ != 0) {
            const int pauseLeft =
                static_cast<int>(acceptPausedUntilMs_ > now ? acceptPausedUntilMs_ - now : 0);
            timeoutMs = timeoutMs < 0 ? pauseLeft : std::min(timeoutMs, pauseLeft);
        }
        const int ready = ::epoll_wait(epollFd_, events, kMaxEventsPerWait, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // A stop ends the loop at once, before the rest of the batch: work begun now (accepting,
        // handing requests to their owner, who would start threads for them) only delays it.
        bool isStopping = false;
        for (int i = 0; i < ready && !isStopping; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &stopTag) {
                isStopping = true;
            } else if (tag == &wakeTag) {
                takeHandedAnswers();
            } else if (tag == &listenTag) {
                acceptAll();
            } else {
                service(*static_cast<Waiting*>(tag), events[i].events);
            }
            isStopping = isStopping || hasStopped_.load(std::memory_order_relaxed);
        }
        if (isStopping) {
            break;
        }
        if (acceptPausedUntilMs_ != 0 && monotonicMs() >= acceptPausedUntilMs_) {
            acceptPausedUntilMs_ = 0;
            epoll_event listenEvent{EPOLLIN, {.ptr = &listenTag}};
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listenEvent);
        }
        expireDeadlines();
        closed_.clear();
    }
    // Answers cut short by the stop are closed, not reset: the kernel lets go of what is still
    // queued for them on its own time, and the stop does not wait for it.
    waiting_.clear();
    sending_.clear();
    closed_.clear();
    deadlines_.clear();
    waitingCount_.store(0, std::memory_order_relaxed);
    sendingCount_.store(0, std::memory_order_relaxed);
}

bool ConnectionLoop::sendAndClose(std::unique_ptr<Transport> transport, OutgoingAnswer answer) {
    {
        std::lock_guard lock(handedMutex_);
        if (!isTakingAnswers_) {
            return false; // the transport and the file close as they go out of scope
        }
        handed_.emplace_back(std::move(transport), std::move(answer));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    return true;
}

void ConnectionLoop::takeHandedAnswers() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    std::vector<std::pair<std::unique_ptr<Transport>, OutgoingAnswer>> handed;
    {
        std::lock_guard lock(handedMutex_);
        handed.swap(handed_);
    }
    for (auto& [transport, answer] : handed) {
        while (sending_.size() >= options_.maxSendingConnections && !sending_.empty()) {
            cutSending(sending_.front());
        }
        Waiting& sending = sending_.emplace_back();
        sending.self = std::prev(sending_.end());
        sending.isSending = true;
        sending.transport = std::move(transport);
        sending.phase = Waiting::Phase::kAnswer;
        sending.buffer = std::move(answer.bytes);
        sending.file = std::move(answer.file);
        sending.fileOffset = answer.fileOffset;
        sending.fileLeft = sending.file.isOpen() ? answer.fileBytes : 0;
        sending.lastProgressMs = monotonicMs();
        sendingCount_.fetch_add(1, std::memory_order_relaxed);
        setDeadline(sending, sending.lastProgressMs + static_cast<uint64_t>(options_.sendIdleTimeoutMs));
        continueAnswer(sending);
    }
}

void ConnectionLoop::cutSending(Waiting& sending) {
    cutSendingCount_.fetch_add(1, std::memory_order_relaxed);
    // Abortively: what is still queued for a peer that takes nothing is dropped (a plain close
    // would queue the goodbye behind it, and the kernel would keep both for minutes), and the peer
    // learns of it at once. The reset itself is the reset thread's.
    if (sending.events != 0) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, sending.transport->fd(), nullptr);
        sending.events = 0;
    }
    {
        std::lock_guard lock(resetMutex_);
        toReset_.push_back(std::move(sending.transport));
    }
    resetWake_.notify_one();
    if (!resetThread_.joinable()) {
        resetThread_ = std::thread([this] { resetCutConnections(); });
    }
    drop(sending);
}

void ConnectionLoop::resetCutConnections() {
    std::unique_lock lock(resetMutex_);
    for (;;) {
        resetWake_.wait(lock, [this] { return isResetEnding_ || !toReset_.empty(); });
        std::vector<std::unique_ptr<Transport>> batch;
        batch.swap(toReset_);
        lock.unlock();
        for (const std::unique_ptr<Transport>& transport : batch) {
            transport->close(true);
        }
        batch.clear();
        lock.lock();
        if (isResetEnding_ && toReset_.empty()) {
            return;
        }
    }
}

void ConnectionLoop::acceptAll() {
    for (int i = 0; i < kMaxAcceptsPerWake && !hasStopped_.load(std::memory_order_relaxed); ++i) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the idlest waiting connection makes room; with none to
                // close, accepting pauses a moment rather than spin on the queued connection.
                if (evictIdlest()) {
                    continue;
                }
                ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
                acceptPausedUntilMs_ = monotonicMs() + kAcceptPauseMs;
            }
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        while (waitingCount_.load(std::memory_order_relaxed) >= options_.maxWaitingConnections &&
               evictIdlest()) {
        }
        auto transport =
            handlers_.makeTransport ? handlers_.makeTransport(fd) : std::make_unique<Transport>(fd);
        const uint32_t number = ++connectionCount_;
        if (handlers_.accepted) {
            handlers_.accepted(number);
        }
        Waiting& waiting = adopt(std::move(transport), addressText(peer), number);
        setDeadline(waiting, monotonicMs() + static_cast<uint64_t>(options_.headTimeoutMs));
        // Starts the handshake, or for plain sockets the head, and watches what it waits for.
        service(waiting, 0);
    }
}

ConnectionLoop::Waiting& ConnectionLoop::adopt(std::unique_ptr<Transport> transport,
                                               std::string remoteAddress, uint32_t number) {
    Waiting& waiting = waiting_.emplace_back();
    waiting.self = std::prev(waiting_.end());
    waiting.transport = std::move(transport);
    waiting.remoteAddress = std::move(remoteAddress);
    waiting.number = number;
    waitingCount_.fetch_add(1, std::memory_order_relaxed);
    return waiting;
}

// Sets the epoll interest, skipping the system call if it is unchanged. An interest of 0 means the
// descriptor is not in the epoll set, which decides between ADD and MOD.
void ConnectionLoop::watch(Waiting& waiting, uint32_t events) {
    if (waiting.events == events) {
        return;
    }
    epoll_event event{events, {.ptr = &waiting}};
    ::epoll_ctl(epollFd_, waiting.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, waiting.transport->fd(),
                &event);
    waiting.events = events;
}

void ConnectionLoop::setDeadline(Waiting& waiting, uint64_t deadlineMs) {
    // A record has at most one entry in deadlines_, so the old one goes first.
    if (waiting.hasDeadline) {
        deadlines_.erase(waiting.deadline);
    }
    waiting.deadline = deadlines_.emplace(deadlineMs, &waiting);
    waiting.hasDeadline = true;
}

void ConnectionLoop::drop(Waiting& waiting) {
    if (waiting.phase == Waiting::Phase::kClosed) {
        return;
    }
    waiting.phase = Waiting::Phase::kClosed;
    if (waiting.hasDeadline) {
        deadlines_.erase(waiting.deadline);
        waiting.hasDeadline = false;
    }
    if (waiting.transport) {
        if (waiting.events != 0) {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, waiting.transport->fd(), nullptr);
        }
        waiting.transport.reset();
    }
    waiting.file.reset();
    if (waiting.isSending) {
        closed_.splice(closed_.end(), sending_, waiting.self);
        sendingCount_.fetch_sub(1, std::memory_order_relaxed);
    } else {
        closed_.splice(closed_.end(), waiting_, waiting.self);
        waitingCount_.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool ConnectionLoop::evictIdlest() {
    if (waiting_.empty()) {
        return false;
    }
    // New records join at the back and readHead() moves active ones there, so the front has gone
    // longest without sending head bytes.
    Waiting& idlest = waiting_.front();
    if (idlest.phase == Waiting::Phase::kHead && handlers_.failed) {
        // The handler is told of the eviction, but any answer it returns is discarded, because the
        // connection is closed at once to free its place.
        handlers_.failed(HeadFailure::kEvicted, idlest.buffer, idlest.remoteAddress, idlest.number);
    }
    evictedCount_.fetch_add(1, std::memory_order_relaxed);
    drop(idlest);
    return true;
}

void ConnectionLoop::service(Waiting& waiting, uint32_t events) {
    switch (waiting.phase) {
    case Waiting::Phase::kHandshake:
        switch (waiting.transport->handshake()) {
        case Transport::Io::kOk:
            waiting.phase = Waiting::Phase::kHead;
            // Read straight away, as head bytes may have arrived already and no interest in them
            // is registered yet.
            readHead(waiting);
            return;
        case Transport::Io::kWantRead:
            watch(waiting, EPOLLIN);
            return;
        case Transport::Io::kWantWrite:
            watch(waiting, EPOLLOUT);
            return;
        case Transport::Io::kClosed:
            drop(waiting);
            return;
        }
        return;
    case Waiting::Phase::kHead:
        readHead(waiting);
        return;
    case Waiting::Phase::kAnswer:
        continueAnswer(waiting);
        return;
    case Waiting::Phase::kLinger: {
        char scratch[kReadChunkBytes];
        size_t got = 0;
        Transport::Io io = Transport::Io::kOk;
        // Input is thrown away until the peer closes. Closing a TCP socket with unread data can
        // send a reset, which may destroy the answer before the peer has read it.
        while ((io = waiting.transport->receive(scratch, sizeof scratch, got)) == Transport::Io::kOk) {
        }
        if (io == Transport::Io::kClosed || (events & (EPOLLHUP | EPOLLERR))) {
            drop(waiting);
        }
        return;
    }
    case Waiting::Phase::kClosed:
        return;
    }
}

void ConnectionLoop::readHead(Waiting& waiting) {
    char chunk[kReadChunkBytes];
    for (;;) {
        size_t got = 0;
        const Transport::Io io = waiting.transport->receive(chunk, sizeof chunk, got);
        if (io == Transport::Io::kWantRead || io == Transport::Io::kWantWrite) {
            watch(waiting, io == Transport::Io::kWantRead ? EPOLLIN : EPOLLOUT);
            return;
        }
        if (io == Transport::Io::kClosed) {
            if (waiting.buffer.empty()) {
                drop(waiting);
            } else {
                fail(waiting, HeadFailure::kClosedEarly);
            }
            return;
        }
        // Activity: the connection moves to the young end of the eviction order.
        waiting_.splice(waiting_.end(), waiting_, waiting.self);
        // Only the new bytes (and three before them) can complete the blank line.
        const size_t searchFrom = waiting.buffer.size() > 3 ? waiting.buffer.size() - 3 : 0;
        waiting.buffer.append(chunk, got);
        const size_t found = findRequestHeadEnd(std::string_view(waiting.buffer).substr(searchFrom));
        // The limit holds for the head with its blank line, wherever the reads happened to end:
        // a head completed by the read that took it past the limit is too large as well.
        const bool isComplete = found != std::string_view::npos;
        if (isComplete ? searchFrom + found > options_.maxHeadBytes
                       : waiting.buffer.size() > options_.maxHeadBytes) {
            fail(waiting, HeadFailure::kTooLarge);
            return;
        }
        if (isComplete) {
            const size_t end = searchFrom + found;
            std::optional<HttpRequestHead> head =
                parseRequestHead(std::string_view(waiting.buffer).substr(0, end));
            if (!head) {
                fail(waiting, HeadFailure::kMalformed);
                return;
            }
            AcceptedRequest request;
            request.head = std::move(*head);
            request.remoteAddress = std::move(waiting.remoteAddress);
            request.connectionNumber = waiting.number;
            request.stopFd = stopFd_;
            request.localHost = localHostOf(waiting.transport->fd());
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, waiting.transport->fd(), nullptr);
            waiting.events = 0;
            request.transport = std::move(waiting.transport);
            drop(waiting);
            handlers_.request(std::move(request));
            return;
        }
    }
}

void ConnectionLoop::fail(Waiting& waiting, HeadFailure failure) {
    std::string answer;
    // The handler sees the head bytes received so far and chooses the answer; without a handler,
    // or with an empty answer, the connection is just closed.
    if (handlers_.failed) {
        answer = handlers_.failed(failure, waiting.buffer, waiting.remoteAddress, waiting.number);
    }
    if (answer.empty()) {
        drop(waiting);
        return;
    }
    startAnswer(waiting, std::move(answer));
}

void ConnectionLoop::startAnswer(Waiting& waiting, std::string answer) {
    waiting.phase = Waiting::Phase::kAnswer;
    waiting.buffer = std::move(answer);
    waiting.bufferSent = 0;
    setDeadline(waiting, monotonicMs() + static_cast<uint64_t>(options_.lingerMs));
    continueAnswer(waiting);
}

void ConnectionLoop::continueAnswer(Waiting& waiting) {
    size_t budget = kSendBudgetBytes;
    size_t moved = 0;
    Transport::Io io = Transport::Io::kOk;
    while (io == Transport::Io::kOk && budget > 0 &&
           (waiting.bufferSent < waiting.buffer.size() || waiting.fileLeft > 0)) {
        size_t sent = 0;
        if (waiting.bufferSent < waiting.buffer.size()) {
            const size_t count = std::min(waiting.buffer.size() - waiting.bufferSent, budget);
            io = waiting.transport->send(waiting.buffer.data() + waiting.bufferSent, count, sent);
            waiting.bufferSent += sent;
        } else {
            const auto count = static_cast<size_t>(std::min<int64_t>(waiting.fileLeft, int64_t(budget)));
            io = waiting.transport->sendFile(waiting.file.get(), waiting.fileOffset, count, sent);
            if (io == Transport::Io::kOk && sent == 0) {
                // The file shrank under us: the promised length cannot be kept, so the connection
                // ends early and the client sees a short body.
                io = Transport::Io::kClosed;
            }
            waiting.fileLeft -= static_cast<int64_t>(sent);
        }
        budget -= std::min(sent, budget);
        moved += sent;
    }
    if (io == Transport::Io::kClosed) {
        drop(waiting);
        return;
    }
    if (moved > 0 && waiting.isSending) {
        // Progress: the connection moves to the young end of the order in which idle ones are cut.
        waiting.lastProgressMs = monotonicMs();
        sending_.splice(sending_.end(), sending_, waiting.self);
    }
    if (io != Transport::Io::kOk || budget == 0) {
        // Blocked, or this turn's share used up: go on when the socket takes more.
        watch(waiting, io == Transport::Io::kWantRead ? EPOLLIN : EPOLLOUT);
        return;
    }
    waiting.buffer.clear();
    waiting.file.reset();
    waiting.transport->closeNotify();
    waiting.transport->shutdownWrite();
    waiting.phase = Waiting::Phase::kLinger;
    if (waiting.isSending) {
        setDeadline(waiting, monotonicMs() + static_cast<uint64_t>(options_.lingerMs));
    }
    watch(waiting, EPOLLIN | EPOLLRDHUP);
}

// Takes back a transport, such as one from a handed-over request, to send a last answer without
// blocking. It changes the loop's containers without a lock and so belongs on the loop thread, for
// instance inside a handler. The record starts in the answer phase, so the failure handler is not
// called for it.
void ConnectionLoop::answerAndClose(std::unique_ptr<Transport> transport, std::string answer) {
    Waiting& waiting = adopt(std::move(transport), {}, 0);
    startAnswer(waiting, std::move(answer));
}

void ConnectionLoop::expireDeadlines() {
    const uint64_t now = monotonicMs();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Waiting& waiting = *deadlines_.begin()->second;
        if (waiting.phase == Waiting::Phase::kHead) {
            fail(waiting, HeadFailure::kTimedOut);
        } else if (waiting.phase == Waiting::Phase::kAnswer && waiting.isSending) {
            // The deadline of a handed-over answer follows its last progress.
            const uint64_t idleEnd =
                waiting.lastProgressMs + static_cast<uint64_t>(options_.sendIdleTimeoutMs);
            if (idleEnd > now) {
                setDeadline(waiting, idleEnd);
            } else {
                cutSending(waiting);
            }
        } else {
            drop(waiting);
        }
    }
}

} // namespace ondabar::http
