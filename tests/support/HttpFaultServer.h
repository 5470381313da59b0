#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An HTTP server for tests that stands in for a bad internet. It listens on 127.0.0.1 (port 0, so
// the kernel picks a free port), serves in-memory resources that the test registers under paths,
// and misbehaves on purpose as each resource's record asks: drops, stalls, ICY status lines,
// ranges honoured or not, 416, redirects, chunked bodies, trickling. No HTTP library sits between
// the test and the socket, so every byte on the wire is the one described here.
//
// Setting up each kind of response (all fields of `Resource` combine where it makes sense):
//
//   HttpFaultServer server;
//   ASSERT_TRUE(server.start());                        // or start(TlsMode::kHttps), see below
//   server.add("/song", Resource::file(bytes));         // 200 + Content-Length + Accept-Ranges;
//                                                       // "Range: bytes=N-" / "bytes=N-M" -> 206
//                                                       // with Content-Range; N >= size -> 416
//   auto r = Resource::file(bytes);
//   r.ranges = RangeHandling::kNotAdvertised;           // ignores Range, no Accept-Ranges
//   r.ranges = RangeHandling::kAdvertisedIgnored;       // says Accept-Ranges, answers 200 from 0
//   r.drop = DropFault{1000};                           // first request: close after 1000 body bytes
//   r.drop = DropFault{1000, FaultRepeat::kEveryRequest};   // every request, counted from its start
//   r.stall = StallFault{500, 3000};                    // first request: pause 3 s at body byte 500
//   r.stall = StallFault{500, 3000, FaultRepeat::kEveryRequest, StallEnd::kClose};
//   r.beforeHeader = HeaderFault{2000, FaultRepeat::kEveryRequest, true};  // 2 s silence, close
//   r.framing = BodyFraming::kCloseDelimited;           // no Content-Length, the close ends the body
//   r.framing = BodyFraming::kChunked;                  // Transfer-Encoding: chunked (r.chunkBytes)
//   r.pacing = Pacing{4096, 8000};                      // 4096 bytes at once, then 8000 bytes/s
//   r.titles = InStreamTitles{1};                       // icy-metaint: 1, a new title after every byte
//   live.broadcast = true;                              // with a loop and a pace: each request
//                                                       // joins the broadcast where it has got to
//   server.add("/live", Resource::icy(StatusLineKind::kIcyCrlf, "Test FM", "audio/mpeg"));
//                                                       // ICY 200 OK, endless patternByte() body
//   auto live = Resource::icy(StatusLineKind::kIcyLf, "Test FM", "audio/mpeg", mp3Bytes);
//   live.source = BodySource::kLoopForever;             // loops mp3Bytes forever; kFixed: finite
//   server.add("/old", Resource::redirect("/new"));     // 302 with an absolute Location
//   server.addRedirectChain({"/a", "/b", "/c"}, "/song");   // /a -> /b -> /c -> /song
//   server.add("/gone", Resource::withStatus(404, "not here")); // any status with a body
//   server.add("/page", Resource::file("<html/>", "text/html"));  // wrong content type
//   server.add("/empty", Resource::withStatus(204));        // statuses without a body send none
//
// HTTPS: start(TlsMode::kHttps), then trust certificatePem() explicitly (for curl:
// CURLOPT_CAINFO_BLOB, or write it to a file for CURLOPT_CAINFO); it names 127.0.0.1 and localhost.
//
// What the client sent: requests() / requestsFor(path) give each request line and its headers
// (request.header("Range"), "Ice-MetaData", "User-Agent", ...), with the status, body bytes sent
// and how the response ended; waitForRequestCount() and waitUntil() wait for them to arrive.
//
// Header lines go out in this order: status line, Content-Type (content-type for ICY), icy-name,
// Accept-Ranges, Content-Range, Content-Length, Transfer-Encoding, the resource's own `headers`,
// and "Connection: close" (HTTP only).
//
// Unregistered paths answer 404. Every response carries "Connection: close" and the server closes
// the connection after it, so each connection serves exactly one request (faults "on the first
// request" therefore also mean "on the first connection" of that path).
//
// Every mode ends by itself or at stop(): stalls last their given time; live bodies, trickles and
// stalls are cut short by stop(), which (like the destructor) closes the listener and every
// connection and joins every thread promptly.
//
// Thread contract: all member functions may be called from any thread. The server runs one accept
// thread and one thread per connection; nothing the test registers is called back on them.

namespace ondabar::test {

// Status line and line ends of the response header.
enum class StatusLineKind {
    kHttp11,  // "HTTP/1.1 200 OK", CR LF line ends
    kIcyCrlf, // "ICY 200 OK", CR LF line ends
    kIcyLf,   // "ICY 200 OK", LF-only line ends
};

// How the end of the body is shown to the client.
enum class BodyFraming {
    kContentLength,  // Content-Length header (endless bodies fall back to kCloseDelimited)
    kCloseDelimited, // no length: closing the connection ends the body
    kChunked,        // Transfer-Encoding: chunked, chunks of Resource::chunkBytes
};

enum class RangeHandling {
    kHonoured,          // Accept-Ranges: bytes; 206 for a satisfiable range, 416 past the end
    kNotAdvertised,     // no Accept-Ranges; a Range header is ignored (200 from byte 0)
    kAdvertisedIgnored, // Accept-Ranges: bytes, but a Range header is still ignored
};

// Where the body bytes come from.
enum class BodySource {
    kFixed,          // Resource::body, once
    kLoopForever,    // Resource::body repeated without end (an empty body sends nothing)
    kPatternForever, // patternByte(0), patternByte(1), ... without end
};

enum class FaultRepeat {
    kFirstRequestOnly, // only the first request this path receives
    kEveryRequest,     // every request, counted from the start of its own body
};

enum class StallEnd { kContinue, kClose };

// Ends the response after `afterBodyBytes` body bytes (0: right after the header) by closing the
// connection. A body that ends before that point is not affected. With `reset` the close is an
// abortive one (TCP RST); bytes still in the socket buffer may then never reach the client, so
// exact byte counts are only guaranteed without it.
struct DropFault {
    uint64_t afterBodyBytes = 0;
    FaultRepeat repeat = FaultRepeat::kFirstRequestOnly;
    bool reset = false;
    // After the drop the server is away this long: requests of the path meanwhile are closed
    // at once without an answer, as a server that is restarting would.
    uint32_t outageMs = 0;
};

// Before sending body byte `atBodyByte` (0: right after the header), pauses `durationMs`, then
// continues or closes. The bytes before the stall are on the wire when the pause starts.
struct StallFault {
    uint64_t atBodyByte = 0;
    uint32_t durationMs = 0;
    FaultRepeat repeat = FaultRepeat::kFirstRequestOnly;
    StallEnd end = StallEnd::kContinue;
    // A stuck server rather than a stuck connection: while the stall lasts, every other request
    // of the path waits before its header until the stall has ended.
    bool holdsOtherRequests = false;
};

// Before the status line: waits `delayMs` (a server that accepted but is slow to answer), then
// answers, or closes without sending anything.
struct HeaderFault {
    uint32_t delayMs = 0;
    FaultRepeat repeat = FaultRepeat::kFirstRequestOnly;
    bool closeWithoutResponse = false;
};

// Paces the body: `burstBytes` go out at once, then `bytesPerSecond` (0: as fast as the client
// reads). A stall restarts the pacing clock without a new burst.
struct Pacing {
    uint64_t burstBytes = 0;
    uint64_t bytesPerSecond = 0;
};

// ICY in-stream titles: an "icy-metaint" header line and, after every `interval` body bytes, a
// metadata block naming a new title ("StreamTitle='<prefix><n>';", n counting the blocks from 1),
// so that every block changes the title (up to `maxTitles`, then empty blocks). Body byte counts (faults,
// pacing, bodyBytesSent) count the body's own bytes, not the blocks. Not combined with chunked framing.
struct InStreamTitles {
    uint32_t interval = 16000;
    std::string prefix = "Title ";
    // After this many blocks (0: never) the blocks are empty: the last title stays.
    uint64_t maxTitles = 0;
};

// The byte at `offset` of the endless generated body: a fixed, non-periodic function of the
// offset, so a reader can check that it lost, doubled or reordered nothing.
uint8_t patternByte(uint64_t offset);
// `lengthBytes` pattern bytes starting at `offset`.
std::string patternBytes(uint64_t offset, uint64_t lengthBytes);

// What the server answers on one path.
struct Resource {
    int status = 200;
    std::string reason; // empty: the usual phrase for `status`
    std::string body;
    std::string contentType = "application/octet-stream"; // empty: no Content-Type line
    std::string icyName;                                  // non-empty: an "icy-name" header line
    // Further header lines, in order, written as name + headerSeparator + value.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string headerSeparator = ": ";
    StatusLineKind statusLine = StatusLineKind::kHttp11;
    BodyFraming framing = BodyFraming::kContentLength;
    RangeHandling ranges = RangeHandling::kHonoured;
    BodySource source = BodySource::kFixed;
    uint32_t chunkBytes = 4096;
    std::optional<DropFault> drop;
    std::optional<StallFault> stall;
    std::optional<HeaderFault> beforeHeader;
    std::optional<InStreamTitles> titles;
    Pacing pacing;
    // A broadcast (with an endless body and a pacing rate): it runs whether or not anyone
    // listens, and each request joins it where it has got to (the rate times the seconds since
    // the resource was added), less the burst, as the listeners of a streaming server do.
    bool broadcast = false;
    uint64_t broadcastStartNs = 0; // set by HttpFaultServer::add
    // Until when a stall that holds other requests lasts, and until when the server is away
    // after a drop (monotonic ns); shared by the copies of the resource, so every request of the
    // path sees them.
    std::shared_ptr<std::atomic<uint64_t>> stuckUntilNs = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> awayUntilNs = std::make_shared<std::atomic<uint64_t>>(0);

    // 200 with the bytes, ranges honoured.
    static Resource file(std::string bytes, std::string contentType = "audio/mpeg");
    // 200 with `lengthBytes` pattern bytes from offset 0, ranges honoured.
    static Resource pattern(uint64_t lengthBytes, std::string contentType = "audio/mpeg");
    // An ICY response ("ICY 200 OK"), header lines written as "name:value" with no blank. Without
    // bytes the body is the endless pattern; with bytes it is those bytes, then the close (set
    // `source` to kLoopForever to repeat them). Ranges are ignored and not advertised.
    static Resource icy(StatusLineKind lineKind, std::string name, std::string contentType,
                        std::optional<std::string> bytes = std::nullopt);
    // A redirect to `location`; a location starting with "/" is sent as an absolute URL on this
    // server.
    static Resource redirect(std::string location, int status = 302);
    // Any status with an optional body (text/plain), no ranges.
    static Resource withStatus(int code, std::string bytes = "");
};

// How a response ended, as the server saw it.
enum class ResponseEnd {
    kPending,    // still being sent
    kComplete,   // everything sent
    kDropped,    // cut by a DropFault or a StallFault with StallEnd::kClose
    kClientGone, // the client closed or reset the connection
    kStopped,    // stop() interrupted it
    kBadRequest, // the request could not be parsed (400 sent) or never arrived
};

// One request as the client sent it, and what the server did with it.
struct RecordedRequest {
    uint32_t connectionNumber = 0; // 1 for the first connection accepted, and so on
    std::string method;
    std::string target; // as on the request line, query included
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // as received, in order
    int status = 0;                                           // status sent (0 before the header is out)
    uint64_t bodyBytesSent = 0; // body bytes written to the socket (chunk framing excluded)
    ResponseEnd end = ResponseEnd::kPending;
    // When the whole head had arrived, taken before anything is answered: a client's next
    // request cannot have been sent before the answer to this one came.
    std::chrono::steady_clock::time_point receivedAt;

    // The value of the first header of that name (case-insensitive), leading blanks trimmed.
    std::optional<std::string> header(std::string_view name) const;
};

enum class TlsMode { kHttp, kHttps };

class HttpFaultServer {
public:
    HttpFaultServer();
    ~HttpFaultServer(); // stop()
    HttpFaultServer(const HttpFaultServer&) = delete;
    HttpFaultServer& operator=(const HttpFaultServer&) = delete;

    // Starts listening on 127.0.0.1 with a port the kernel picks. With kHttps the server makes a
    // fresh self-signed certificate for "localhost" and 127.0.0.1 (see certificatePem). Answers
    // false, with nothing running, when the socket, thread or TLS set-up fails; may be called once.
    bool start(TlsMode mode = TlsMode::kHttp);
    // Closes the listener and every connection and joins every thread. Idempotent; returns within
    // a few milliseconds even while stalls, trickles or live bodies are in progress.
    void stop();

    uint16_t port() const;                        // 0 before start()
    std::string baseUrl() const;                  // "http://127.0.0.1:PORT" or "https://..."
    std::string url(std::string_view path) const; // baseUrl() + path
    // The certificate (PEM) of an HTTPS server, to trust as a CA file; empty for HTTP.
    std::string certificatePem() const;

    // Registers or replaces the resource at `path` (the request target without its query, or the
    // whole target when registered with a query). Replacing resets its first-request faults.
    void add(std::string path, Resource resource);
    // Each path redirects (302) to the next; the last one to `finalPath`.
    void addRedirectChain(const std::vector<std::string>& paths, std::string_view finalPath);

    uint32_t connectionCount() const;              // connections accepted so far
    std::vector<RecordedRequest> requests() const; // every request so far, in arrival order
    std::vector<RecordedRequest> requestsFor(std::string_view path) const;
    // Waits until `done` holds for the recorded requests (checked whenever a record changes) or
    // the timeout passes; answers whether it held. `done` runs with the server's lock held: it
    // must not call back into the server.
    bool waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                   std::chrono::milliseconds timeout) const;
    bool waitForRequestCount(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until no recorded response is kPending any more. A client can hold every byte of a
    // response a moment before the server thread records its end, so a test asserting on
    // `end` or `bodyBytesSent` after its transfer waits here first.
    bool waitForResponsesToEnd(std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::unique_ptr<State> state;
};

} // namespace ondabar::test
