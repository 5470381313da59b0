#include "bench/load/StreamListeners.h"

#include "tests/common/SlowClientFlood.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 500 connections a second: Icecast 2.4 listens with a backlog of 5, and a burst faster than it
// accepts loses connections that the kernel has already told the client are made.
constexpr size_t kConnectsPerBatch = 50;
constexpr auto kBatchInterval = std::chrono::milliseconds(100);
constexpr auto kWarmUp = std::chrono::seconds(3); // the burst each listener gets at the start passes
// A connection lost in an overflowing backlog looks made to the client and never answers: like a
// player, the listener connects again after this long without an answer (at most three times).
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
constexpr int kMaxConnects = 3;
constexpr auto kGiveUp = std::chrono::minutes(3);

struct Listener {
    int fd = -1;
    bool isSent = false;
    bool isAnswered = false;
    bool isRefused = false;
    bool isFailed = false;
    const char* failure = nullptr; // "connect", "answer" (none came) or "ended" (the stream stopped)
    int connects = 0;
    Clock::time_point connectedAt;
    std::string head;
    uint64_t windowBytes = 0;
};

} // namespace

int streamListeners(uint16_t port, const std::string& target, size_t count, double seconds, double kbps) {
    const std::string request =
        "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: bench_load_client\r\n\r\n";
    std::vector<Listener> all(count);
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    const auto finish = [&](Listener& l, bool isFailed) {
        if (isFailed && !l.isFailed) {
            l.failure = !l.isSent ? "connect" : !l.isAnswered ? "answer" : "ended";
        }
        l.isFailed = l.isFailed || isFailed;
        if (l.fd >= 0) {
            epoll_ctl(epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
            close(l.fd);
            l.fd = -1;
        }
    };
    std::vector<char> buffer(256 * 1024);
    std::vector<epoll_event> events(1024);
    size_t connected = 0;
    size_t reconnects = 0;
    const auto connect = [&](size_t index) {
        Listener& l = all[index];
        l.fd = ondabar::testing::connectLoopback(port, true);
        l.isSent = false;
        l.head.clear();
        ++l.connects;
        l.connectedAt = Clock::now();
        if (l.fd < 0) {
            l.isFailed = true;
            l.failure = "connect";
            return;
        }
        epoll_event event{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {.u64 = index}};
        epoll_ctl(epollFd, EPOLL_CTL_ADD, l.fd, &event);
    };
    auto nextBatch = Clock::now();
    auto windowStart = Clock::time_point::max();
    auto windowEnd = Clock::time_point::max();
    const auto giveUp = Clock::now() + kGiveUp;
    while (Clock::now() < windowEnd && Clock::now() < giveUp) {
        if (connected < count && Clock::now() >= nextBatch) {
            for (size_t n = 0; n < kConnectsPerBatch && connected < count; ++n, ++connected) {
                connect(connected);
            }
            nextBatch = Clock::now() + kBatchInterval;
        }
        if (windowStart == Clock::time_point::max()) {
            for (size_t i = 0; i < connected; ++i) {
                Listener& l = all[i];
                if (l.fd >= 0 && !l.isAnswered && Clock::now() - l.connectedAt > kAnswerTimeout &&
                    l.connects < kMaxConnects) {
                    epoll_ctl(epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
                    close(l.fd);
                    ++reconnects;
                    connect(i);
                }
            }
        }
        if (windowStart == Clock::time_point::max() && connected == count &&
            std::all_of(all.begin(), all.end(), [](const Listener& l) { return l.isAnswered || l.fd < 0; })) {
            windowStart = Clock::now() + kWarmUp;
            windowEnd = windowStart +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        }
        const int ready = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), 20);
        const bool isInWindow = Clock::now() >= windowStart;
        for (int i = 0; i < ready; ++i) {
            Listener& l = all[events[i].data.u64];
            if (l.fd < 0) {
                continue;
            }
            if (!l.isSent) {
                if (!(events[i].events & EPOLLOUT)) {
                    finish(l, true); // the connection failed before the request went out
                    continue;
                }
                l.isSent = send(l.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(request.size());
                if (!l.isSent) {
                    finish(l, true);
                    continue;
                }
                epoll_event event{EPOLLIN | EPOLLRDHUP, {.u64 = events[i].data.u64}};
                epoll_ctl(epollFd, EPOLL_CTL_MOD, l.fd, &event);
            }
            for (;;) {
                const ssize_t got = recv(l.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                }
                if (got <= 0) {
                    finish(l, true); // an endless stream that ends (or never answers) failed
                    break;
                }
                size_t bodyBytes = static_cast<size_t>(got);
                if (!l.isAnswered) {
                    l.head.append(buffer.data(), static_cast<size_t>(got));
                    const size_t headEnd = l.head.find("\r\n\r\n");
                    if (headEnd == std::string::npos) {
                        continue;
                    }
                    l.isAnswered = true;
                    l.isRefused = !(l.head.starts_with("HTTP/1.0 200") ||
                                    l.head.starts_with("HTTP/1.1 200") || l.head.starts_with("ICY 200"));
                    if (l.isRefused) {
                        finish(l, false);
                        break;
                    }
                    bodyBytes = l.head.size() - headEnd - 4;
                }
                if (isInWindow) {
                    l.windowBytes += bodyBytes;
                }
            }
        }
    }
    const double expectedBytes = kbps * 1000 / 8 * seconds;
    std::vector<double> shares;
    size_t held = 0, refused = 0, failed = 0, below = 0;
    size_t failedConnect = 0, failedAnswer = 0, failedEnded = 0;
    for (Listener& l : all) {
        if (l.isRefused) {
            ++refused;
        } else if (l.isFailed || l.fd < 0) {
            ++failed;
            const std::string_view failure = l.failure ? l.failure : "answer";
            failedConnect += failure == "connect";
            failedAnswer += failure == "answer";
            failedEnded += failure == "ended";
        } else {
            ++held;
            shares.push_back(static_cast<double>(l.windowBytes) / expectedBytes);
            below += shares.back() < 0.98;
        }
        finish(l, false);
    }
    close(epollFd);
    std::sort(shares.begin(), shares.end());
    const auto at = [&](double q) {
        return shares.empty() ? 0.0
                              : shares[std::min(shares.size() - 1, static_cast<size_t>(q * shares.size()))];
    };
    std::printf("listeners=%zu held=%zu refused=%zu failed=%zu min=%.4f p1=%.4f median=%.4f below98=%zu "
                "failed_connect=%zu failed_answer=%zu failed_ended=%zu reconnects=%zu%s\n",
                count, held, refused, failed, shares.empty() ? 0.0 : shares.front(), at(0.01), at(0.5), below,
                failedConnect, failedAnswer, failedEnded, reconnects,
                windowEnd == Clock::time_point::max() ? " window=none" : "");
    return 0;
}
