// Loopback load for the station benchmark (bench/load/run.sh), two modes:
//
//   bench_load_client listeners HOST:PORT TARGET COUNT SECONDS [KBPS]
//       COUNT connections GET TARGET and each reads it at the song's real-time rate (a 64 KiB
//       head start, then KBPS, default 128), through a small receive buffer as a player would.
//       A listener that ever falls more than two seconds of audio behind, or whose answer fails,
//       counts as behind. Prints `listeners=… ok=… behind=… failed=…`.
//   bench_load_client flood HOST:PORT TARGET SLOW SECONDS [CLIENTS [DOWNLOAD]]
//       SLOW slow clients (a request head that never ends, reconnecting when closed) while CLIENTS
//       (default 4) ordinary clients GET TARGET one after another for SECONDS. Prints the
//       ordinary requests' count, failures (no 200 or no answer in 10 s) and latency p50/p99/max.
//       With DOWNLOAD (a target), the SLOW clients are downloads of it that never read instead.
//   bench_load_client stream HOST:PORT TARGET COUNT SECONDS [KBPS]
//       COUNT listeners of an endless stream, each measuring its share of the bit rate KBPS
//       (default 128) over SECONDS (StreamListeners.h).
//
// Everything goes to 127.0.0.1 only; every run ends by itself.

#include "bench/load/StreamListeners.h"
#include "tests/common/SlowClientFlood.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string requestFor(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

int listeners(uint16_t port, const std::string& target, size_t count, double seconds, double kbps) {
    struct Listener {
        int fd = -1;
        bool isSent = false;
        bool isHeadDone = false;
        bool isBehind = false;
        bool isFailed = false;
        std::string head;
        uint64_t bodyBytes = 0;
    };
    const double bytesPerSecond = kbps * 1000 / 8;
    const double burstBytes = 64 * 1024;
    const double slackBytes = 2 * bytesPerSecond;
    std::vector<Listener> all(count);
    for (Listener& listener : all) {
        listener.fd = ondabar::testing::connectLoopback(port, true, 16 * 1024);
        listener.isFailed = listener.fd < 0;
    }
    const std::string request = requestFor(target);
    const auto start = Clock::now();
    std::vector<char> buffer(64 * 1024);
    std::vector<pollfd> fds(count);
    while (secondsSince(start) < seconds) {
        const double elapsed = secondsSince(start);
        const double allowed = burstBytes + bytesPerSecond * elapsed;
        size_t watched = 0;
        for (size_t i = 0; i < count; ++i) {
            Listener& l = all[i];
            short events = 0;
            if (l.fd >= 0 && !l.isFailed) {
                events = !l.isSent ? POLLOUT : (static_cast<double>(l.bodyBytes) < allowed ? POLLIN : 0);
            }
            fds[i] = {events != 0 ? l.fd : -1, events, 0};
            watched += events != 0;
            // Behind: the answer has given less than the listener has played, minus two seconds.
            if (!l.isFailed && elapsed > 3 &&
                static_cast<double>(l.bodyBytes) + slackBytes < allowed - burstBytes) {
                l.isBehind = true;
            }
        }
        if (poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            Listener& l = all[i];
            if (fds[i].revents == 0) {
                continue;
            }
            if (!l.isSent) {
                l.isSent = send(l.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(request.size());
                l.isFailed = !l.isSent;
                continue;
            }
            const double room = allowed - static_cast<double>(l.bodyBytes);
            const size_t want = std::min(buffer.size(), static_cast<size_t>(std::max(room, 1.0)));
            const ssize_t got = recv(l.fd, buffer.data(), want, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                l.isFailed = true; // the song is longer than the run: an early end is a failure
                continue;
            }
            if (got < 0) {
                continue;
            }
            if (!l.isHeadDone) {
                l.head.append(buffer.data(), static_cast<size_t>(got));
                const size_t end = l.head.find("\r\n\r\n");
                if (end != std::string::npos) {
                    l.isHeadDone = true;
                    l.isFailed = l.head.compare(0, 12, "HTTP/1.1 200") != 0;
                    l.bodyBytes = l.head.size() - end - 4;
                }
            } else {
                l.bodyBytes += static_cast<uint64_t>(got);
            }
        }
    }
    size_t ok = 0, behind = 0, failed = 0;
    for (const Listener& l : all) {
        failed += l.isFailed;
        behind += !l.isFailed && l.isBehind;
        ok += !l.isFailed && !l.isBehind;
        if (l.fd >= 0) {
            close(l.fd);
        }
    }
    std::printf("listeners=%zu ok=%zu behind=%zu failed=%zu\n", count, ok, behind, failed);
    return 0;
}

// One ordinary request; its latency in ms, or a negative number when it failed.
double timedRequest(uint16_t port, const std::string& request) {
    const auto start = Clock::now();
    const int fd = ondabar::testing::connectLoopback(port, false);
    if (fd < 0) {
        return -1;
    }
    std::string answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                answer.clear();
                break;
            }
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int flood(uint16_t port, const std::string& target, size_t slow, double seconds, size_t clients,
          const std::string& download) {
    ondabar::testing::SlowClientFlood crowd(port, slow);
    if (!download.empty()) {
        crowd.nonReaders(download);
    }
    crowd.start();
    // Let the crowd connect before measuring.
    for (int i = 0; i < 200 && crowd.open() < slow; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::mutex mutex;
    std::vector<double> latencies;
    size_t failures = 0;
    const std::string request = requestFor(target);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            while (secondsSince(start) < seconds) {
                const double ms = timedRequest(port, request);
                std::lock_guard lock(mutex);
                if (ms < 0) {
                    ++failures;
                } else {
                    latencies.push_back(ms);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const size_t open = crowd.open();
    const uint64_t reconnects = crowd.reconnects();
    crowd.stop();
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
    };
    std::printf(
        "slow=%zu open=%zu reconnects=%llu requests=%zu failed=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
        slow, open, static_cast<unsigned long long>(reconnects), latencies.size() + failures, failures,
        at(0.5), at(0.99), latencies.empty() ? 0.0 : latencies.back());
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_load_client listeners 127.0.0.1:PORT TARGET COUNT SECONDS [KBPS]\n"
                 "       bench_load_client stream 127.0.0.1:PORT TARGET COUNT SECONDS [KBPS]\n"
                 "       bench_load_client flood 127.0.0.1:PORT TARGET SLOW SECONDS [CLIENTS [DOWNLOAD]]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        return usage();
    }
    const std::string mode = argv[1];
    const std::string address = argv[2];
    if (address.rfind("127.0.0.1:", 0) != 0) {
        std::fprintf(stderr, "bench_load_client: loopback only (127.0.0.1:PORT)\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(address.c_str() + 10));
    const std::string target = argv[3];
    const auto count = static_cast<size_t>(std::atol(argv[4]));
    const double seconds = std::min(std::atof(argv[5]), 120.0);
    ondabar::testing::raiseDescriptorLimit();
    if (mode == "listeners") {
        return listeners(port, target, std::min<size_t>(count, 5000), seconds,
                         argc > 6 ? std::atof(argv[6]) : 128);
    }
    if (mode == "stream") {
        return streamListeners(port, target, std::min<size_t>(count, 5000), seconds,
                               argc > 6 ? std::atof(argv[6]) : 128);
    }
    if (mode == "flood") {
        return flood(port, target, std::min<size_t>(count, 5000), seconds,
                     argc > 6 ? static_cast<size_t>(std::atol(argv[6])) : 4, argc > 7 ? argv[7] : "");
    }
    return usage();
}
