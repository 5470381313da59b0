#pragma once

// A TCP proxy on 127.0.0.1 that stands in for a bad network between a client and one upstream
// server: every connection it accepts is forwarded to the upstream, its bytes delayed, capped,
// held or cut as a scenario says. It is a userspace model of a link, for the tests and the
// network bench:
//
//   ImpairmentScenario scenario;
//   scenario.latency = 20ms;  scenario.jitter = 40ms;   // each way: 20 ms plus 0-40 ms
//   scenario.bytesPerSecond = 17600;                     // each way, a token bucket
//   scenario.blackholes.push_back({20s, 5s});            // nothing passes for 5 s from 20 s
//   scenario.resets.push_back(20s);                      // every open connection reset at 20 s
//   ImpairmentProxy proxy(scenario);
//   ASSERT_TRUE(proxy.start(upstreamPort));
//   play("http://127.0.0.1:" + std::to_string(proxy.port()) + "/mount");
//   proxy.connections();                                 // what each connection did
//
// The model, per direction of each connection: the bytes read are cut into segments of at most
// kSegmentBytes, and each is due `latency` plus a random jitter after it was read, but never
// before the segment ahead of it (TCP delivers in order, so a late segment holds back the ones
// behind it). A due segment is written as the token bucket allows. During a blackhole nothing
// is written and no upstream connection is opened, while reading goes on until kHoldBytes are
// queued per direction (then the sender's own socket buffers hold the rest): the bytes are held,
// not lost, and come out when it ends; the connections stay open. A reset closes both sides of
// every open connection with an RST. An upstream that refuses the connection resets the client's.
// The scenario's times count from start(), or from startScenarioClock() when that is called.
//
// The proxy counts connections and, on the client's side, HTTP request heads (a request line
// after the connection opens and after each head's blank line; request bodies are not expected).
// With `recordSegments` it keeps each segment's read, due and written times on its clock, which
// is what the tests check: a loaded machine can only make a segment later than its due time.
//
// Thread contract: all member functions may be called from any thread; the proxy runs one thread
// of its own (an epoll loop) between start() and stop(), and calls nothing back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondabar::test {

struct ImpairmentScenario {
    using Ms = std::chrono::milliseconds;
    struct JitterBursts {
        Ms every{0};  // a burst starts every `every` (the first at `every`)
        Ms length{0}; // and lasts this long,
        Ms jitter{0}; // during which the random extra delay is 0 to `jitter` (instead of `jitter` below)
    };
    struct Blackhole {
        Ms at{0};
        Ms length{0};
    };

    Ms latency{0}; // added to every segment, each direction
    Ms jitter{0};  // plus a uniform random 0 to `jitter` per segment
    std::optional<JitterBursts> jitterBursts;
    uint64_t bytesPerSecond = 0; // cap of each direction; 0: none
    uint64_t burstBytes = 0;     // the token bucket's depth; 0: one segment
    std::vector<Blackhole> blackholes;
    std::vector<Ms> resets;
    uint64_t seed = 1; // the jitter's random numbers
    bool recordSegments = false;
};

enum class ProxyDirection { kUp, kDown }; // client to upstream, upstream to client

// How a proxied connection ended.
enum class ProxyConnectionEnd {
    kOpen,
    kClosed,          // both sides closed, or one side closed or failed and the other was closed
    kUpstreamRefused, // the upstream connection failed; the client was reset
    kReset,           // reset by the scenario
    kProxyStopped,
};

struct ProxyConnectionRecord {
    uint32_t id = 0;
    double acceptedSeconds = 0; // on the scenario clock
    double endedSeconds = 0;
    ProxyConnectionEnd end = ProxyConnectionEnd::kOpen;
    std::vector<std::string> requestLines; // "GET /mp3 HTTP/1.1", one per request head
    uint64_t bytesUp = 0;                  // written to the upstream
    uint64_t bytesDown = 0;                // written to the client
};

struct ProxySegmentRecord {
    uint32_t connection = 0;
    ProxyDirection direction = ProxyDirection::kDown;
    uint32_t bytes = 0;
    double readSeconds = 0;     // when it was read from its sender
    double dueSeconds = 0;      // when the scenario lets it out
    double writtenSeconds = -1; // when its last byte was written (-1: not yet)
};

class ImpairmentProxy {
public:
    static constexpr size_t kSegmentBytes = 1448;    // an Ethernet TCP segment's payload
    static constexpr size_t kHoldBytes = 256 * 1024; // queued per direction before reading stops

    explicit ImpairmentProxy(ImpairmentScenario scenario);
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    // Listens on 127.0.0.1 (`listenPort`, 0: a free one) and forwards to 127.0.0.1:upstreamPort.
    bool start(uint16_t upstreamPort, uint16_t listenPort = 0);
    // Closes the listener and every connection (plainly, not by reset) and joins the thread.
    void stop();
    // Starts the scenario's clock again now: blackholes, resets and jitter bursts count from here.
    void startScenarioClock();

    uint16_t port() const;
    std::vector<ProxyConnectionRecord> connections() const;
    std::vector<ProxySegmentRecord> segments() const;
    size_t requestCount() const;
    // Seconds on the scenario clock (negative before a later startScenarioClock()).
    double now() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ondabar::test
