#pragma once

#include "platform/ReadStream.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondabar {

class RunLoop;
class Timer;
class FdSource;

// TLS settings of a request. Peer and host-name verification are always on; nothing here can
// turn them off.
struct HttpTlsSettings {
    // A PEM file of certificate authorities trusted in addition to the system's (a private
    // station, a test server). Empty: the system's store only.
    std::string additionalCaFilePath;
};

// One GET request: URL, HTTP/1.1, the header fields in order (name, value). A "Range" field is
// sent like any other field.
struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headerFields;
    // Present for https URLs; the transfer then requires TLS of version 1.2 or later.
    std::optional<HttpTlsSettings> tls;
    int32_t connectTimeoutMs = 15000;

    // The value of the first field of that name (case-insensitive), or empty.
    std::optional<std::string> headerField(std::string_view name) const;
};

// The final response of a request (after redirects): the status code and every header field,
// names as received, values with surrounding blanks removed. A response that came without an
// HTTP status line (a streaming server's "ICY 200 OK" line, passed on as body), or without any
// header field, has status 0 and no fields.
struct HttpResponse {
    uint32_t statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headerFields;
    // The URL this response answered: the request's URL, or where the redirects led. Relative
    // references in the body resolve against it. Empty when the stream cannot tell.
    std::string effectiveUrl{};
};

// What ended a failed transfer, in the terms a reader tells causes apart by.
enum class HttpFailureCause : int32_t {
    Other = 0,         // anything below; `detail` has the transfer's own message
    LibraryMissing,    // the HTTP library could not be loaded
    MalformedUrl,      // the URL cannot be requested as written
    HostNotFound,      // the name does not resolve
    ConnectionRefused, // nothing listens there
    Unreachable,       // no route to the network or host
    ConnectTimedOut,   // the connection was not established in time
    TimedOut,          // the transfer took longer than allowed
    ConnectionLost,    // the connection was reset or closed before the response was complete
    RedirectLoop,      // more redirects than allowed
    SchemeRefused,     // a scheme other than http(s), in the URL or in a redirect
    TlsCertificate,    // the server's certificate could not be verified
    Tls,               // the TLS handshake failed otherwise
    HeaderTooLarge,    // a response header past the bound
};

struct HttpFailure {
    HttpFailureCause cause = HttpFailureCause::Other;
    // SchemeRefused: the scheme refused ("file"); otherwise the transfer's own message.
    std::string detail;
    // A redirect led to the failure (a redirect's scheme was refused, or its host failed).
    bool afterRedirect = false;
};

// The cause in a few words ("host not found", "connection refused", "redirect loop"), for a
// message that names the item too.
std::string describeHttpFailure(const HttpFailure& failure);

// A read stream that also reports the response of its request once the header has arrived.
class HttpStream : public ReadStream {
public:
    // Null until the final response's header has arrived.
    virtual const HttpResponse* response() const = 0;
    // Why the transfer failed, once it has (the stream is in its error state); empty before, and
    // when the stream cannot tell.
    virtual std::optional<HttpFailure> failure() const { return std::nullopt; }
    // Monotonic milliseconds of the last moment the transfer did not wait for the network in
    // vain: now while it is held back because its buffer is full or has completed, else when the
    // last body byte arrived. Nothing while no byte has arrived yet (or the stream cannot tell).
    virtual std::optional<uint64_t> lastActivityMs() const { return std::nullopt; }
};

// An HTTP(S) read stream on libcurl's multi interface, driven by the descriptor sources and
// timers of the run loop it is scheduled on (no thread of its own). Redirects are followed (up to
// 10), proxies come from http_proxy / https_proxy / no_proxy, TLS peers and host names are always
// verified, and a status line that is not HTTP reaches the reader as body with no header fields.
// Which answer is the final response (not an interim 1xx answer, not a redirect curl follows) is
// curl's to say: its status and fields are taken from curl once the header of a response curl
// will not follow is complete, or at its first body byte, or when the transfer completes.
//
// Events: has-bytes-available once the final response's header is there and whenever body bytes
// arrive (and again after a read that leaves bytes); the end once the body is complete and every
// byte has been read; an error when the transfer fails, after the bytes received before the
// failure have been read.
//
// Flow control: body bytes wait in a bounded buffer; while it is full the transfer is paused and
// it resumes once the reader has drained half of it, so a slow reader never makes memory grow.
//
// libcurl is opened at run time (CurlLibrary.h): the first open waits for the load (or for a
// preload still in progress). Where it cannot be loaded, open() fails with the stream in the
// error state and errorText() saying why ("libcurl.so.4 could not be loaded: ...").
//
// Threads: every operation runs on the thread of the scheduled run loop (or before the stream is
// scheduled). A transfer opened while unscheduled starts once the stream is scheduled; while
// unscheduled it makes no progress. Closing (also from inside an event callback) is safe.
class HttpReadStream final : public HttpStream {
public:
    static constexpr size_t kBufferCapacityBytes = 256 * 1024;
    static constexpr int kMaxRedirects = 10;
    // A response header larger than this fails the transfer (no unbounded memory for a server
    // that never ends its header).
    static constexpr size_t kMaxResponseHeaderBytes = 256 * 1024;

    static std::shared_ptr<HttpReadStream> create(HttpRequest request);
    explicit HttpReadStream(HttpRequest request);
    ~HttpReadStream() override;
    HttpReadStream(const HttpReadStream&) = delete;
    HttpReadStream& operator=(const HttpReadStream&) = delete;

    void scheduleWithRunLoop(std::shared_ptr<RunLoop> loop) override;
    void unscheduleFromRunLoop() override;

    bool open() override;
    void close() override;
    int32_t read(uint8_t* buffer, int32_t size) override;
    bool hasBytesAvailable() const override { return !buffer_.empty(); }
    StreamStatus status() const override;

    const HttpResponse* response() const override { return response_ ? &*response_ : nullptr; }
    std::optional<uint64_t> lastActivityMs() const override;
    std::optional<HttpFailure> failure() const override { return failure_; }
    const HttpRequest& request() const { return request_; }
    // The curl error text of a failed transfer, empty otherwise.
    const std::string& errorText() const { return errorText_; }
    // Body bytes received but not yet read.
    size_t bufferedBytes() const { return buffer_.size(); }

    struct Curl; // curl handles and callbacks (HttpReadStream.cpp)

private:
    friend struct Curl;

    void startTransferIfReady();
    void kickTimer(long timeoutMs);
    void updateSocket(int socket, int what);
    void watchSocket(int socket, short events);
    void onSocketReady(int socket, short revents);
    void onTimer();
    void drive(int socket, int eventMask);
    void processCompletions();
    void dropLoopSources();
    void releaseCurl();
    // The stream fails before or without a transfer (no library, a refused option).
    void failAtOnce(HttpFailureCause cause, std::string text);
    HttpFailure classify(int curlResult) const;

    // Curl callbacks (on the loop thread, inside a curl call).
    size_t onHeaderLine(const char* data, size_t size);
    size_t onBody(const char* data, size_t size);
    void publishResponse();

    HttpRequest request_;
    std::unique_ptr<Curl> curl_;

    StreamStatus status_ = StreamStatus::NotOpen;
    bool transferStarted_ = false;
    bool transferDone_ = false;
    bool transferFailed_ = false;
    bool paused_ = false;
    bool endSignalled_ = false;
    bool headerTooLarge_ = false;
    std::string errorText_;
    std::optional<HttpFailure> failure_;

    std::deque<uint8_t> buffer_;

    size_t pendingHeaderBytes_ = 0; // header bytes of the response being received
    std::optional<HttpResponse> response_;
    std::optional<uint64_t> lastByteMs_; // monotonic time of the last body byte received

    // The sockets curl wants watched, with the poll events it asked for; kept while unscheduled.
    std::map<int, short> sockets_;
    std::map<int, std::shared_ptr<FdSource>> fdSources_;
    std::shared_ptr<Timer> timer_;
    std::optional<long> wantedTimeoutMs_; // curl's last timer request, kept while unscheduled
};

} // namespace ondabar
