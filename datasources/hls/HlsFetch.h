#pragma once

// One resource of an HLS stream (a playlist, a key, an init section, a media segment), fetched
// through RPLHTTPDataSource, the HTTP stack every source of the engine uses (libcurl with TLS
// verification, proxies and redirects). A fetch retries by itself: an error, a 4xx/5xx status, a
// body that ends before its length, or a stall (no byte for `stallTimeout`) ends the attempt,
// and the next one starts after a delay on its `retry` schedule (RetryPolicy: the reconnect
// ladder unless asked otherwise); while the network is unreachable an attempt waits for it and
// is not counted. A refusal (a scheme other than http(s), a redirect loop) ends the fetch at
// once, and so does a final error (HTTP 404, an unknown host) of the first request of an item
// (`firstOfItem`) before any byte: `failure()` then says so. A retry of a resumable fetch asks for the bytes
// not yet received (a Range from the first missing byte); if the server ignores the range, the bytes already
// had are skipped, so the reader gets every byte once and in order. Retries of a fetch without an attempt
// limit are logged; a limited one is reported by its owner once, when it gives up.
//
// Two ways of handing the body over: streaming (the owner reads the bytes as they arrive, and
// the transfer waits while it does not, so memory stays bounded), or collecting (the fetch
// keeps the whole body, at most `maxBytes`, and hands it over when complete).
//
// Threads: everything runs on the run loop given to `start`, where the client's callbacks run
// too; they are never called from inside `read`, and never after `cancel`. Create fetches with
// `create` (timers and stream events hold shared references).

#include "datasources/RPLDataSource.h"
#include "datasources/RetryPolicy.h"
#include "datasources/hls/HlsPlaylist.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondabar {

class NetworkReachability;
class RPLHTTPDataSource;
class RunLoop;
class Timer;

namespace hls {

class HlsFetch;

class HlsFetchClient {
public:
    virtual ~HlsFetchClient() = default;
    // Streaming fetches: bytes can be read now.
    virtual void fetchHasBytes(HlsFetch& fetch) = 0;
    // Every byte has arrived (streaming: and has been read; collecting: `body` holds them).
    virtual void fetchFinished(HlsFetch& fetch) = 0;
    // The fetch gave up: `maxAttempts` attempts failed, or the resource can never be had (larger
    // than allowed). `failureReason` says why.
    virtual void fetchFailed(HlsFetch& fetch) = 0;
};

class HlsFetch final : public RPLDataSourceDelegate, public std::enable_shared_from_this<HlsFetch> {
public:
    struct Request {
        std::string url;
        std::optional<ByteRange> range; // a part of the resource (EXT-X-BYTERANGE)
        bool collect = false;           // keep the whole body (see above)
        bool resume = true;             // retries continue where the last attempt stopped
        RetrySchedule retry = RetryPolicy::kReconnect;
        bool firstOfItem = false;    // the item's first request: final errors end it
        size_t maxBytes = 64u << 20; // a larger body fails the fetch
        std::chrono::milliseconds stallTimeout{10000};
        std::string additionalCaFilePath;
        // The reader's buffer probe: while the reader held back because its buffers were full,
        // the fetch was not serviced either, and that time is no stall.
        RPLPlaybackBufferProbe readerProbe;
    };

    static std::shared_ptr<HlsFetch> create(Request request, HlsFetchClient* client,
                                            std::shared_ptr<NetworkReachability> reachability);
    HlsFetch(Request request, HlsFetchClient* client, std::shared_ptr<NetworkReachability> reachability);
    ~HlsFetch() override;
    HlsFetch(const HlsFetch&) = delete;
    HlsFetch& operator=(const HlsFetch&) = delete;

    void start(const std::shared_ptr<RunLoop>& loop);
    // Stops everything; the client hears nothing more.
    void cancel();
    // The network situation may have changed: an attempt waiting for the network starts now.
    void networkChanged();

    // Streaming: up to `size` body bytes, in order; 0 when none are there yet.
    int32_t read(uint8_t* buffer, int32_t size);
    bool hasBytesAvailable() const;

    const Request& request() const { return request_; }
    const std::vector<uint8_t>& body() const { return body_; } // collecting
    std::vector<uint8_t> takeBody() { return std::move(body_); }
    bool isFinished() const { return finished_; }
    int attempts() const { return attempts_; }
    int64_t bytesReceived() const { return received_; }
    const std::string& failureReason() const { return failureReason_; }
    // Why the fetch gave up when the cause says whether trying again helps: the last attempt's
    // error record when that ended it (a refusal, a final error of an item's first request).
    const std::optional<RPLDataSourceError>& failure() const { return failure_; }
    // The status code of the last response, for diagnostics.
    uint32_t lastHttpStatus() const { return lastStatus_; }
    // Where the body came from: the request's URL, or where the server's redirects led (the base
    // of the relative references in a playlist).
    const std::string& effectiveUrl() const { return effectiveUrl_.empty() ? request_.url : effectiveUrl_; }

    // Events of the attempt's HTTP source.
    void dataSourceDataAvailable(RPLDataSource* dataSource) override;
    void dataSourceErrorOccured(RPLDataSource* dataSource) override;
    void dataSourceEof(RPLDataSource* dataSource) override;

private:
    void openAttempt();
    void closeAttempt();
    void attemptFailed(const std::string& reason);
    void giveUp(const std::string& reason);
    void finish();
    bool checkResponse();
    void collectAvailable();
    void watchdogTick();
    int64_t expectedBytes() const;
    void notifyLater(void (HlsFetchClient::*event)(HlsFetch&));

    const Request request_;
    HlsFetchClient* client_; // the owner; cleared by cancel
    std::shared_ptr<NetworkReachability> reachability_;
    std::shared_ptr<RunLoop> loop_;
    std::shared_ptr<RPLHTTPDataSource> http_; // the current attempt
    std::shared_ptr<Timer> retryTimer_;
    std::shared_ptr<Timer> watchdog_;

    int attempts_ = 0;
    RetryPolicy retry_;
    bool waitingForNetwork_ = false;
    bool responseChecked_ = false; // the current attempt's response has been looked at
    int64_t skipBytes_ = 0;        // bytes of the current response that precede what we need
    int64_t received_ = 0;
    int64_t total_ = -1; // the body's length once a response told it
    uint64_t lastProgressMs_ = 0;
    uint32_t lastStatus_ = 0;
    std::string effectiveUrl_; // of the last response looked at; empty before one
    bool finished_ = false;
    bool failed_ = false;
    std::string failureReason_;
    std::optional<RPLDataSourceError> failure_;
    std::vector<uint8_t> body_;
};

} // namespace hls
} // namespace ondabar
