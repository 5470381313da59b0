// Serves one file over HTTP on 127.0.0.1 with an optional fault, for the player benchmarks:
//   faultserve FILE [--drop-at FRACTION] [--stall-at FRACTION --stall-seconds S]
//                   [--drop-every BYTES] [--stall-every BYTES:SECONDS]
//                   [--burst BYTES --rate BYTES_PER_SECOND] [--no-ranges] [--live]
//                   [--stuck-at FRACTION --stuck-seconds S] [--icy-titles INTERVAL] [--timeline]
// (--drop-every and --stall-every count from the start of each connection's body.) --live
// (first) answers like a streaming server: an ICY status line, no length, the file looped for
// ever as a broadcast that each connection joins where it has got to (with --rate).
// --stuck-at is a stall of the whole server: while it lasts, new connections get nothing either.
// --icy-titles is --live with a metadata block naming a new title after every INTERVAL bytes.
// --timeline prints, after the URL, a line for each request received, each answer's status line sent
// and the stall's start ("request N at T", "answer N at T", "stall at T until T"; T in seconds
// since the epoch, as `date +%s.%N` prints them), so a recording can be set against them.
// Prints "listening on URL" and serves until SIGINT or SIGTERM.

#include "tests/support/HttpFaultServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ondabar::test;

namespace {

double epochSeconds(std::chrono::steady_clock::time_point at) {
    const auto offset = std::chrono::system_clock::now().time_since_epoch() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::steady_clock::now().time_since_epoch());
    const auto since =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(at.time_since_epoch()) + offset;
    return std::chrono::duration<double>(since).count();
}

// Prints the server's timeline (see --timeline) until `done` is set: every record change wakes it.
void printTimeline(const HttpFaultServer& server, const std::optional<StallFault>& stall,
                   const std::atomic<bool>& done) {
    size_t received = 0, answered = 0;
    bool stallSeen = false;
    while (!done.load()) {
        std::vector<std::string> lines;
        server.waitUntil(
            [&](const std::vector<RecordedRequest>& records) {
                const auto now = std::chrono::steady_clock::now();
                char line[96];
                for (; received < records.size(); ++received) {
                    std::snprintf(line, sizeof line, "request %zu at %.6f", received + 1,
                                  epochSeconds(records[received].receivedAt));
                    lines.emplace_back(line);
                }
                for (; answered < records.size() && records[answered].status != 0; ++answered) {
                    std::snprintf(line, sizeof line, "answer %zu at %.6f", answered + 1, epochSeconds(now));
                    lines.emplace_back(line);
                }
                if (stall && !stallSeen && !records.empty() &&
                    records[0].bodyBytesSent >= stall->atBodyByte) {
                    stallSeen = true;
                    std::snprintf(line, sizeof line, "stall at %.6f until %.6f", epochSeconds(now),
                                  epochSeconds(now + std::chrono::milliseconds(stall->durationMs)));
                    lines.emplace_back(line);
                }
                return !lines.empty();
            },
            std::chrono::milliseconds(100));
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: faultserve FILE [--drop-at F] [--stall-at F --stall-seconds S] "
                             "[--burst BYTES --rate BYTES_PER_SECOND] [--no-ranges] [--live] "
                             "[--stuck-at F --stuck-seconds S] [--icy-titles INTERVAL] [--timeline]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        std::fprintf(stderr, "faultserve: cannot read %s\n", argv[1]);
        return 1;
    }
    Resource resource = Resource::file(bytes, "audio/mpeg");
    double stallAt = -1, stallSeconds = 0;
    bool stuck = false;
    bool timeline = false;
    std::optional<InStreamTitles> titles;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "0";
        if (arg == "--drop-at") {
            resource.drop =
                DropFault{static_cast<uint64_t>(std::atof(value) * static_cast<double>(bytes.size()))};
            ++i;
        } else if (arg == "--stall-at") {
            stallAt = std::atof(value);
            ++i;
        } else if (arg == "--stall-seconds") {
            stallSeconds = std::atof(value);
            ++i;
        } else if (arg == "--burst") {
            resource.pacing.burstBytes = static_cast<uint64_t>(std::atoll(value));
            ++i;
        } else if (arg == "--rate") {
            resource.pacing.bytesPerSecond = static_cast<uint64_t>(std::atoll(value));
            ++i;
        } else if (arg == "--drop-every") {
            resource.drop = DropFault{static_cast<uint64_t>(std::atoll(value)), FaultRepeat::kEveryRequest};
            ++i;
        } else if (arg == "--stall-every") {
            // BYTES:SECONDS: every connection stalls once after BYTES body bytes.
            const std::string_view spec(value);
            const size_t colon = spec.find(':');
            resource.stall =
                StallFault{static_cast<uint64_t>(std::atoll(value)),
                           static_cast<uint32_t>(
                               colon == std::string_view::npos ? 0 : std::atof(value + colon + 1) * 1000),
                           FaultRepeat::kEveryRequest};
            ++i;
        } else if (arg == "--no-ranges") {
            resource.ranges = RangeHandling::kNotAdvertised;
        } else if (arg == "--live") {
            Resource live = Resource::icy(StatusLineKind::kIcyCrlf, "Bench FM", "audio/mpeg", bytes);
            live.source = BodySource::kLoopForever;
            live.broadcast = true; // listeners join where the broadcast has got to
            live.pacing = resource.pacing;
            resource = live;
        } else if (arg == "--stuck-at") {
            stallAt = std::atof(value);
            stuck = true;
            ++i;
        } else if (arg == "--stuck-seconds") {
            stallSeconds = std::atof(value);
            ++i;
        } else if (arg == "--timeline") {
            timeline = true;
        } else if (arg == "--icy-titles") {
            titles = InStreamTitles{static_cast<uint32_t>(std::atoll(value))};
            ++i;
        } else {
            std::fprintf(stderr, "faultserve: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (titles) {
        if (resource.statusLine == StatusLineKind::kHttp11) {
            Resource live = Resource::icy(StatusLineKind::kIcyCrlf, "Bench FM", "audio/mpeg", bytes);
            live.source = BodySource::kLoopForever;
            live.drop = resource.drop;
            live.pacing = resource.pacing;
            resource = live;
        }
        resource.titles = titles;
    }
    if (stallAt >= 0) {
        resource.stall = StallFault{static_cast<uint64_t>(stallAt * static_cast<double>(bytes.size())),
                                    static_cast<uint32_t>(stallSeconds * 1000)};
        resource.stall->holdsOtherRequests = stuck;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    HttpFaultServer server;
    if (!server.start()) {
        std::fprintf(stderr, "faultserve: cannot listen\n");
        return 1;
    }
    server.add("/song.mp3", resource);
    std::printf("listening on %s\n", server.url("/song.mp3").c_str());
    std::fflush(stdout);
    std::atomic<bool> done{false};
    std::thread timelineThread;
    if (timeline)
        timelineThread =
            std::thread(printTimeline, std::cref(server), std::cref(resource.stall), std::cref(done));
    int signal = 0;
    sigwait(&signals, &signal);
    done.store(true);
    if (timelineThread.joinable())
        timelineThread.join();
    server.stop();
    return 0;
}
