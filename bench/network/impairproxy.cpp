// A bad network between a player and a server on loopback, for the network bench:
//   impairproxy --upstream PORT [--latency-ms MS] [--jitter-ms MS]
//               [--jitter-bursts EVERY_S:LENGTH_S:JITTER_MS] [--rate BYTES_PER_SECOND]
//               [--burst BYTES] [--blackhole AT_S:LENGTH_S]... [--reset-at S]... [--seed N]
// Forwards every connection to 127.0.0.1:PORT through the tests' ImpairmentProxy (latency and
// jitter each way, a rate cap each way, blackholes and resets on the scenario's clock). Prints
// "listening on PORT"; SIGUSR1 starts the scenario's clock again (the bench sends it as the
// player starts); SIGINT or SIGTERM ends it, after one JSON line on stdout: the connections, the
// HTTP requests and their request lines, the bytes each way, and how each connection ended.

#include "tests/support/ImpairmentProxy.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace ondabar::test;
using Ms = std::chrono::milliseconds;

namespace {

Ms secondsToMs(double seconds) {
    return Ms(static_cast<int64_t>(seconds * 1000 + 0.5));
}

// "A:B" or "A:B:C" as numbers; false when malformed.
bool numbers(std::string_view text, double* out, int count) {
    std::string rest(text);
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        out[i] = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str() || (i + 1 < count ? *end != ':' : *end != '\0'))
            return false;
        rest = end + (i + 1 < count ? 1 : 0);
    }
    return true;
}

const char* endName(ProxyConnectionEnd end) {
    switch (end) {
    case ProxyConnectionEnd::kOpen:
        return "open";
    case ProxyConnectionEnd::kClosed:
        return "closed";
    case ProxyConnectionEnd::kUpstreamRefused:
        return "upstream_refused";
    case ProxyConnectionEnd::kReset:
        return "reset";
    case ProxyConnectionEnd::kProxyStopped:
        return "proxy_stopped";
    }
    return "?";
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int usage() {
    std::fprintf(stderr, "usage: impairproxy --upstream PORT [--latency-ms MS] [--jitter-ms MS] "
                         "[--jitter-bursts EVERY_S:LENGTH_S:JITTER_MS] [--rate BYTES_PER_SECOND] "
                         "[--burst BYTES] [--blackhole AT_S:LENGTH_S]... [--reset-at S]... [--seed N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    ImpairmentScenario scenario;
    long upstream = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        double v[3] = {};
        if (arg == "--upstream") {
            upstream = std::atol(value);
        } else if (arg == "--latency-ms") {
            scenario.latency = Ms(std::atol(value));
        } else if (arg == "--jitter-ms") {
            scenario.jitter = Ms(std::atol(value));
        } else if (arg == "--jitter-bursts" && numbers(value, v, 3)) {
            scenario.jitterBursts = ImpairmentScenario::JitterBursts{secondsToMs(v[0]), secondsToMs(v[1]),
                                                                     Ms(static_cast<int64_t>(v[2]))};
        } else if (arg == "--rate") {
            scenario.bytesPerSecond = std::strtoull(value, nullptr, 10);
        } else if (arg == "--burst") {
            scenario.burstBytes = std::strtoull(value, nullptr, 10);
        } else if (arg == "--blackhole" && numbers(value, v, 2)) {
            scenario.blackholes.push_back({secondsToMs(v[0]), secondsToMs(v[1])});
        } else if (arg == "--reset-at") {
            scenario.resets.push_back(secondsToMs(std::atof(value)));
        } else if (arg == "--seed") {
            scenario.seed = std::strtoull(value, nullptr, 10);
        } else {
            std::fprintf(stderr, "impairproxy: bad option %s %s\n", argv[i - 1], value);
            return usage();
        }
    }
    if (upstream <= 0 || upstream > 65535)
        return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ImpairmentProxy proxy(scenario);
    if (!proxy.start(static_cast<uint16_t>(upstream))) {
        std::fprintf(stderr, "impairproxy: cannot listen\n");
        return 1;
    }
    std::printf("listening on %u\n", proxy.port());
    std::fflush(stdout);
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1)
        proxy.startScenarioClock();
    proxy.stop();

    const auto connections = proxy.connections();
    uint64_t down = 0, up = 0;
    std::string lines, ends;
    for (const auto& c : connections) {
        down += c.bytesDown;
        up += c.bytesUp;
        for (const auto& line : c.requestLines)
            lines += (lines.empty() ? "" : ",") + jsonString(line);
        char entry[96];
        std::snprintf(entry, sizeof entry, "%s[%.3f,%.3f,\"%s\"]", ends.empty() ? "" : ",", c.acceptedSeconds,
                      c.endedSeconds, endName(c.end));
        ends += entry;
    }
    std::printf("{\"connections\":%zu,\"requests\":%zu,\"bytes_down\":%llu,\"bytes_up\":%llu,"
                "\"request_lines\":[%s],\"connection_times\":[%s]}\n",
                connections.size(), proxy.requestCount(), static_cast<unsigned long long>(down),
                static_cast<unsigned long long>(up), lines.c_str(), ends.c_str());
    return 0;
}
