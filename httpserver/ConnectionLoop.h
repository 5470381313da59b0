#pragma once

#include "httpserver/HttpRequestHead.h"
#include "httpserver/Transport.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The accepting side of an HTTP/1.1 server: one thread with epoll accepts connections and reads
// their request heads, so a connection that is slow to send its head costs a descriptor and a
// small buffer, never a thread. A complete head is handed, with its connection, to the owner,
// which answers it on a thread of its own choosing.
//
// Limits: a head must arrive whole within `headTimeoutMs` of the accept and within
// `maxHeadBytes` (its closing blank line included); at most `maxWaitingConnections` connections may be
// waiting for their head at once (lingering error answers count too). When a new connection would pass that
// number, or the process runs out of descriptors, the connection idle the longest (the one whose last byte
// came earliest) is closed to make room, so a client that sends its request at once always gets in.
//
// Answers can be handed back to the loop too (sendAndClose): it sends them, files included,
// without a thread, so a peer that does not read holds a descriptor for a few seconds, never a
// thread.
//
// Threads: every handler runs on the loop thread and must not block; `answerAndClose` may be
// called only from a handler, `sendAndClose` from any thread. `stop` is called from any other
// thread.

namespace ondabar::http {

struct ConnectionLoopOptions {
    std::string host = "127.0.0.1"; // a numeric address or a name that resolves to one
    uint16_t port = 0;              // 0 picks a free port
    int backlog = 1024;
    size_t maxHeadBytes = 16 * 1024;
    int headTimeoutMs = 10000;
    size_t maxWaitingConnections = 4096;
    int lingerMs = 2000; // how long an error answer may take to be sent and read
    // Answers the loop sends for its owner (sendAndClose): a peer that takes no byte for this
    // long is cut; at most this many are sent at once, and past that the one that has taken
    // nothing for the longest is cut to make room, so a client that reads always gets its answer.
    int sendIdleTimeoutMs = 5000;
    size_t maxSendingConnections = 4096;
};

// The rest of an answer, for the loop to send: `bytes` (a head, and perhaps a body), then
// `fileBytes` bytes of `file` from `fileOffset`.
struct OutgoingAnswer {
    std::string bytes;
    UniqueFd file;
    int64_t fileOffset = 0;
    int64_t fileBytes = 0;
};

enum class HeadFailure {
    kTimedOut,    // the head did not arrive in time
    kTooLarge,    // more than maxHeadBytes without the end of a head
    kMalformed,   // not an HTTP/1.x request head
    kClosedEarly, // the peer closed (or the connection failed) before its head was complete
    kEvicted,     // closed to make room (the answer is ignored: the connection ends at once)
};

// A complete request head with its connection.
struct AcceptedRequest {
    std::unique_ptr<Transport> transport;
    HttpRequestHead head;
    std::string remoteAddress; // peer address text
    std::string localHost;     // the address the peer reached, as written in a URL
    uint32_t connectionNumber = 0;
    int stopFd = -1; // the loop's stop descriptor, for the waits of whoever answers
};

struct ConnectionLoopHandlers {
    // Wraps each accepted socket; null gives plain sockets.
    std::function<std::unique_ptr<Transport>(int fd)> makeTransport;
    // A connection was accepted; numbers count from 1. Optional.
    std::function<void(uint32_t connectionNumber)> accepted;
    // A complete head: the owner now answers it (hand it to a thread) or refuses it with
    // answerAndClose.
    std::function<void(AcceptedRequest&&)> request;
    // A head that failed: answers the bytes to send before the connection is closed (empty:
    // close at once). `received` is what had arrived. Optional: without it failures just close.
    std::function<std::string(HeadFailure, std::string_view received, const std::string& remoteAddress,
                              uint32_t connectionNumber)>
        failed;
};

class ConnectionLoop {
public:
    // Binds, listens and starts the loop thread; null with `error` set when the address cannot be
    // used or the loop cannot be made.
    static std::unique_ptr<ConnectionLoop> start(const ConnectionLoopOptions& options,
                                                 ConnectionLoopHandlers handlers, std::string* error);
    ~ConnectionLoop(); // stop()
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Makes the stop descriptor readable, ends the loop thread, closes every connection still
    // waiting and the listening socket. Idempotent. Never call it from a handler.
    void stop();

    // Readable once stop() has begun, and from then on until destruction: connections answered
    // elsewhere watch it in every wait.
    int stopFd() const { return stopFd_; }
    uint16_t port() const { return port_; }
    // The bound host as written in a URL (IPv6 in brackets).
    const std::string& hostText() const { return hostText_; }

    // From a handler only: sends `answer` without blocking the loop, then closes the connection
    // once the peer has read it (or after lingerMs).
    void answerAndClose(std::unique_ptr<Transport> transport, std::string answer);

    // Any thread: the loop sends `answer` over `transport` and then closes the connection the way
    // answerAndClose does; a peer that takes no byte for sendIdleTimeoutMs is cut. False, and the
    // connection closed at once, when the loop has stopped.
    bool sendAndClose(std::unique_ptr<Transport> transport, OutgoingAnswer answer);

    // Connections waiting for their head (or lingering after an error answer) right now, and the
    // number closed to make room since the start. Any thread.
    size_t waitingConnections() const { return waitingCount_.load(std::memory_order_relaxed); }
    uint64_t evictedConnections() const { return evictedCount_.load(std::memory_order_relaxed); }
    // Answers being sent by the loop right now, and those cut since the start (idle past the
    // timeout, or to make room). Any thread.
    size_t sendingConnections() const { return sendingCount_.load(std::memory_order_relaxed); }
    uint64_t cutSendingConnections() const { return cutSendingCount_.load(std::memory_order_relaxed); }

private:
    struct Waiting;

    ConnectionLoop(const ConnectionLoopOptions& options, ConnectionLoopHandlers handlers, int listenFd,
                   int epollFd, int stopFd, int wakeFd, uint16_t port, std::string hostText);
    void run();
    void acceptAll();
    void takeHandedAnswers();
    void cutSending(Waiting& sending);
    void resetCutConnections();
    void service(Waiting& waiting, uint32_t events);
    void readHead(Waiting& waiting);
    void fail(Waiting& waiting, HeadFailure failure);
    void startAnswer(Waiting& waiting, std::string answer);
    void continueAnswer(Waiting& waiting);
    void expireDeadlines();
    bool evictIdlest();
    void watch(Waiting& waiting, uint32_t events);
    void setDeadline(Waiting& waiting, uint64_t deadlineMs);
    void drop(Waiting& waiting);
    Waiting& adopt(std::unique_ptr<Transport> transport, std::string remoteAddress, uint32_t number);

    const ConnectionLoopOptions options_;   // immutable
    const ConnectionLoopHandlers handlers_; // immutable
    std::mutex stopMutex_;                  // serialises stop(): the join and the listener's close
    int listenFd_;                          // loop thread only, until stop() closes it after the join
    const int epollFd_;
    const int stopFd_; // an eventfd written once by stop(), never read
    const int wakeFd_; // an eventfd: answers are waiting in handed_
    const uint16_t port_;
    const std::string hostText_;
    std::atomic<size_t> waitingCount_{0};
    std::atomic<uint64_t> evictedCount_{0};
    std::atomic<size_t> sendingCount_{0};
    std::atomic<uint64_t> cutSendingCount_{0};
    std::atomic<bool> hasStopped_{false};
    std::thread thread_;

    std::mutex handedMutex_; // guards the two below
    std::vector<std::pair<std::unique_ptr<Transport>, OutgoingAnswer>> handed_;
    bool isTakingAnswers_ = true; // false from stop() on

    // Cut connections are reset on a thread of their own (started at the first cut): the reset
    // frees what the kernel still holds for the peer, megabytes for a stalled download, which takes
    // long enough that a crowd cut at once would hold up the loop.
    std::mutex resetMutex_; // guards the three below
    std::condition_variable resetWake_;
    std::vector<std::unique_ptr<Transport>> toReset_;
    bool isResetEnding_ = false;
    std::thread resetThread_; // started by the loop thread, joined by stop() after the loop

    // Loop thread only. `waiting_` and `sending_` are ordered by last activity, the idlest first;
    // `closed_` holds connections dropped during one batch of events until the batch is done, so
    // that an event later in the same batch never reaches a destroyed record.
    std::list<Waiting> waiting_;
    std::list<Waiting> sending_;
    std::list<Waiting> closed_;
    std::multimap<uint64_t, Waiting*> deadlines_; // monotonic ms
    uint32_t connectionCount_ = 0;
    uint64_t acceptPausedUntilMs_ = 0; // out of descriptors with nothing to evict
};

} // namespace ondabar::http
