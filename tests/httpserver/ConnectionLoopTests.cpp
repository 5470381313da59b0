// The connection loop against real loopback clients: heads in pieces, the limits on time, size
// and waiting connections, and answers without a thread.

#include "httpserver/ConnectionLoop.h"
#include "httpserver/ServerConnection.h"
#include "httpserver/ThreadSet.h"

#include "tests/common/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar::http {
namespace {

using namespace std::chrono_literals;

// A loopback client socket.
class Client {
public:
    // `receiveBufferBytes` > 0: a small receive buffer, for a client that stalls the answer soon.
    explicit Client(uint16_t port, int receiveBufferBytes = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBufferBytes > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        isConnected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool isConnected() const { return isConnected_; }
    // True once the server has reset the connection (what it had sent and this client has not
    // read is thrown away then; a plain close would leave the connection half open instead).
    bool isReset() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
    }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes (or `timeout` passes: then `closed` stays false).
    std::string readToEnd(std::chrono::milliseconds timeout, bool* closed = nullptr) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (closed) {
                    *closed = true;
                }
                break;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }

private:
    int fd_;
    bool isConnected_ = false;
};

// Polls `done` until it holds; false after a generous time (a hung loop, not a slow machine).
template <typename P> bool eventually(P&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A loop whose requests are answered "HTTP/1.1 200 OK" with the target as body, on threads.
class LoopTest : public ::testing::Test {
protected:
    void start(ConnectionLoopOptions options) {
        ConnectionLoopHandlers handlers;
        handlers.request = [this](AcceptedRequest&& accepted) {
            auto transport = std::make_shared<std::unique_ptr<Transport>>(std::move(accepted.transport));
            const std::string target = accepted.head.target;
            const int stopFd = accepted.stopFd;
            if (target == "/refuse") {
                loop_->answerAndClose(std::move(*transport), "HTTP/1.1 503 Service Unavailable\r\n\r\n");
                return;
            }
            if (target == "/large") {
                // Handed back to the loop from another thread, as an owner's answering thread does.
                threads_.start([this, transport] {
                    OutgoingAnswer answer;
                    answer.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + largeBody();
                    loop_->sendAndClose(std::move(*transport), std::move(answer));
                });
                return;
            }
            threads_.start([transport, target, stopFd] {
                ServerConnection connection(std::move(*transport), stopFd);
                connection.sendAll("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + target);
                connection.closeGracefully(200);
            });
        };
        handlers.failed = [this](HeadFailure failure, std::string_view received, const std::string&,
                                 uint32_t) {
            std::lock_guard lock(mutex_);
            failures_.push_back(failure);
            received_.emplace_back(received);
            changed_.notify_all();
            return failure == HeadFailure::kClosedEarly ? std::string()
                                                        : "failed " + std::to_string(int(failure));
        };
        std::string error;
        loop_ = ConnectionLoop::start(options, std::move(handlers), &error);
        ASSERT_TRUE(loop_) << error;
    }
    void TearDown() override {
        if (loop_) {
            loop_->stop();
        }
        threads_.joinAll();
    }
    bool waitForFailures(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return failures_.size() >= count; });
    }

    // More than loopback's socket buffers hold, so that a client that does not read stalls it.
    static const std::string& largeBody() {
        static const std::string body(12 << 20, 'b');
        return body;
    }

    ThreadSet threads_;
    std::unique_ptr<ConnectionLoop> loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HeadFailure> failures_; // guarded by mutex_
    std::vector<std::string> received_; // guarded by mutex_
};

TEST_F(LoopTest, HeadsArrivingInPiecesAreAnsweredWhole) {
    start({});
    std::vector<std::unique_ptr<Client>> clients;
    const std::string head = "GET /piece HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(loop_->port()));
        ASSERT_TRUE(clients.back()->isConnected());
    }
    // Byte by byte, interleaved across the connections: no thread waits for any of them.
    for (const char byte : head) {
        for (auto& client : clients) {
            ASSERT_TRUE(client->send(std::string(1, byte)));
        }
        // Gives the loop time to read each byte on its own instead of finding several together in
        // the socket buffer.
        std::this_thread::sleep_for(1ms);
    }
    for (auto& client : clients) {
        bool closed = false;
        EXPECT_EQ(client->readToEnd(10s, &closed), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n/piece");
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(failures_.empty());
}

TEST_F(LoopTest, HeadsThatFailAreAnsweredByTheLoopAndClosed) {
    ConnectionLoopOptions options;
    options.maxHeadBytes = 100;
    options.headTimeoutMs = 300;
    start(options);
    Client tooLarge(loop_->port());
    ASSERT_TRUE(tooLarge.send("GET /" + std::string(200, 'a')));
    Client malformed(loop_->port());
    ASSERT_TRUE(malformed.send("NONSENSE\r\n\r\n"));
    // A byte now and then does not buy more time: the limit is for the whole head.
    // The answer and the close may come in different reads: what every read got is kept.
    Client trickling(loop_->port());
    bool tricklingClosed = false;
    std::string tricklingAnswer;
    for (int i = 0; i < 100 && !tricklingClosed; ++i) {
        trickling.send("G");
        tricklingAnswer += trickling.readToEnd(50ms, &tricklingClosed);
    }
    EXPECT_TRUE(tricklingClosed) << "still open after 5 s of trickling";
    EXPECT_EQ(tricklingAnswer, "failed " + std::to_string(int(HeadFailure::kTimedOut)));

    bool closed = false;
    EXPECT_EQ(tooLarge.readToEnd(10s, &closed), "failed " + std::to_string(int(HeadFailure::kTooLarge)));
    EXPECT_TRUE(closed);
    closed = false;
    EXPECT_EQ(malformed.readToEnd(10s, &closed), "failed " + std::to_string(int(HeadFailure::kMalformed)));
    EXPECT_TRUE(closed);
    {
        Client leaving(loop_->port());
        leaving.send("GET /half");
    }
    ASSERT_TRUE(waitForFailures(4));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(failures_.back(), HeadFailure::kClosedEarly);
    EXPECT_EQ(received_.back(), "GET /half");
}

// The size limit counts the whole head, blank line included, however the reads split it: a head
// that ends a few KiB past the limit, in the read that crossed it, is still too large.
TEST_F(LoopTest, HeadsPastTheSizeLimitAreTooLargeEvenWhenTheyEndInTheSameRead) {
    start({});
    const size_t limit = ConnectionLoopOptions{}.maxHeadBytes;
    const auto headOf = [](size_t total) {
        const std::string start = "GET /sized HTTP/1.1\r\nX-Padding: ";
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    struct Case {
        size_t bytes;
        bool isAccepted;
    };
    for (const Case c : {Case{limit - 1, true}, Case{limit, true}, Case{limit + 1, false},
                         Case{limit + 2048, false}, Case{limit + 4096, false}}) {
        const std::string head = headOf(c.bytes);
        ASSERT_EQ(head.size(), c.bytes);
        Client client(loop_->port());
        ASSERT_TRUE(client.send(head));
        bool closed = false;
        const std::string answer = client.readToEnd(10s, &closed);
        EXPECT_TRUE(closed) << c.bytes;
        EXPECT_EQ(answer, c.isAccepted ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n/sized"
                                       : "failed " + std::to_string(int(HeadFailure::kTooLarge)))
            << c.bytes << " bytes";
    }
}

// Answers sent by the loop: a client that reads gets all of it while others stall; a stalled
// one is cut after the idle timeout, or sooner when the answers at once reach their limit, the
// one stalled longest first.
TEST_F(LoopTest, HandedOverAnswersReachReadersAndStalledOnesAreCut) {
    ConnectionLoopOptions options;
    options.maxSendingConnections = 4;
    options.sendIdleTimeoutMs = 60000;
    start(options);
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const auto stalled = [&] {
        auto client = std::make_unique<Client>(loop_->port(), 2048);
        client->send("GET /large HTTP/1.1\r\n\r\n");
        return client;
    };
    std::vector<std::unique_ptr<Client>> stalledClients;
    for (int i = 0; i < 4; ++i) {
        stalledClients.push_back(stalled());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (loop_->sendingConnections() < stalledClients.size() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(loop_->sendingConnections(), stalledClients.size());
    }
    // A fifth answer makes room: the first stalled client, idle the longest, is cut.
    Client reader(loop_->port());
    reader.send("GET /large HTTP/1.1\r\n\r\n");
    bool closed = false;
    const std::string answer = reader.readToEnd(60s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer == head + largeBody()) << answer.size() << " bytes";
    EXPECT_EQ(loop_->cutSendingConnections(), 1u);
    // The cut is counted on the loop; the reset itself is sent by the loop's resetting thread.
    EXPECT_TRUE(ondabar::testing::eventually([&] { return stalledClients.front()->isReset(); }))
        << "the idlest was cut";
    for (size_t i = 1; i < stalledClients.size(); ++i) {
        EXPECT_FALSE(stalledClients[i]->isReset()) << i;
    }
    // A short idle timeout cuts the rest.
    loop_->stop();
    threads_.joinAll();
    options.sendIdleTimeoutMs = 300;
    options.maxSendingConnections = 4096;
    start(options);
    auto late = stalled();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (loop_->cutSendingConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(loop_->cutSendingConnections(), 1u);
    EXPECT_TRUE(ondabar::testing::eventually([&] { return late->isReset(); }));
    EXPECT_TRUE(ondabar::testing::eventually([&] { return loop_->sendingConnections() == 0u; }));
}

TEST_F(LoopTest, TheIdlestWaitingConnectionMakesRoom) {
    ConnectionLoopOptions options;
    options.maxWaitingConnections = 8;
    start(options);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Client>(loop_->port()));
        // The first one stays silent; the others have sent something since.
        if (i > 0) {
            idle.back()->send("GET /");
        }
        ASSERT_TRUE(eventually([&] { return loop_->waitingConnections() == idle.size(); }));
    }
    idle[1]->send("slow"); // now idle[0] is the idlest by far

    Client ordinary(loop_->port());
    ASSERT_TRUE(ordinary.send("GET /ordinary HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(ordinary.readToEnd(10s, &closed), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n/ordinary");
    EXPECT_EQ(loop_->evictedConnections(), 1u);
    bool idlestClosed = false;
    EXPECT_EQ(idle[0]->readToEnd(5s, &idlestClosed), "") << "closed without an answer";
    EXPECT_TRUE(idlestClosed);
    for (size_t i = 1; i < idle.size(); ++i) {
        bool otherClosed = false;
        idle[i]->readToEnd(10ms, &otherClosed);
        EXPECT_FALSE(otherClosed) << i;
    }
    std::lock_guard lock(mutex_);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], HeadFailure::kEvicted);
}

TEST_F(LoopTest, RefusedRequestsGetTheirAnswerWithoutAThread) {
    start({});
    Client client(loop_->port());
    ASSERT_TRUE(client.send("GET /refuse HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(client.readToEnd(10s, &closed), "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(threads_.running(), 0u);
}

TEST(ConnectionLoopLifecycle, AddressesThatCannotBeUsedAndStopWithOpenConnections) {
    std::string error;
    ConnectionLoopHandlers handlers;
    handlers.request = [](AcceptedRequest&&) {};
    EXPECT_FALSE(ConnectionLoop::start(ConnectionLoopOptions{"256.1.1.1", 0}, handlers, &error));
    EXPECT_NE(error.find("256.1.1.1"), std::string::npos) << error;

    auto loop = ConnectionLoop::start({}, handlers, &error);
    ASSERT_TRUE(loop) << error;
    ConnectionLoopOptions taken;
    taken.port = loop->port();
    EXPECT_FALSE(ConnectionLoop::start(taken, handlers, &error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;

    Client waiting(loop->port());
    waiting.send("GET /");
    EXPECT_TRUE(eventually([&] { return loop->waitingConnections() == 1u; }));
    loop->stop();
    loop->stop();
    bool closed = false;
    waiting.readToEnd(5s, &closed);
    EXPECT_TRUE(closed);
    pollfd p{loop->stopFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "the stop descriptor stays readable";
}

} // namespace
} // namespace ondabar::http
