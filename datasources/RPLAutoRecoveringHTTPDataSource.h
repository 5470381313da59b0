#pragma once

#include "datasources/RPLDataSourceWrapper.h"
#include "datasources/RPLHTTPDataSource.h"
#include "datasources/RetryPolicy.h"

#include <cstdint>
#include <memory>

namespace ondabar {

class NetworkReachability;
class Timer;

// The two periods of the auto-recovering source; 0 in a field means its default
// (RetryPolicy::kWatchdogPeriodSeconds, RetryPolicy::kInactivePeriodSeconds).
struct RPLAutoRecoveringHTTPDataSourceOptions {
    int32_t watchdogPeriodSeconds = 0;                // default 8
    int32_t inactivePeriodBeforeReconnectSeconds = 0; // default 15
};

// Keeps an HTTP stream going through network trouble. It hides the inner source's errors and
// premature ends from its receiver and reconnects at the current position instead, with a delay
// that grows from 0 to 5 seconds (RetryPolicy::kReconnect); a periodic watchdog reconnects a
// stream on which no data has arrived for the inactive period; and a retry wanted while the
// network was unreachable runs as soon as the network situation changes.
//
// Errors that no retry can mend end the source at once, with the inner source's error record:
// a refusal (a redirect to another scheme, a redirect loop) always, and a final error (HTTP 404,
// 410, 401, 403, an unknown host, an untrusted certificate) while nothing has arrived yet. Once
// bytes have flowed every failure is retried; a live stream, whose every second away is a second
// of silence, on RetryPolicy::kLiveReconnect (half a second, then every second). Each retry is logged once
// with its reason, and the connection's state (connecting, retrying with the reason and the delay, waiting
// for the network, receiving) is raised as `dataSourceConnectionStatusChanged` once per change.
//
// Inactivity is the time the stream wanted bytes and got none: the time its transfer is held back
// because our buffers are full does not count, nor the time the reader takes to read what has
// arrived. A live stream (see RPLHTTPDataSource::isLiveStream) has no natural end: the end of one
// of its responses is a lost connection like any other. When the reader has given a buffer
// probe, a stall is also acted on while audio still plays: once bytes have flowed on the current
// request, a silence of a few seconds (at most the inactive period) while the reader's buffer is
// below its low-water mark reconnects at once, instead of waiting for the watchdog.
//
// Threads: the inner source's events, the watchdog and retry timers and the reachability
// notifications all run on the run loop given to `registerForEvents`, one at a time, so the
// fields need no locks; every operation is called on that thread too (construction may happen
// elsewhere). The watchdog and each pending retry hold a shared reference to this source until
// they are invalidated or have fired; `unregisterForEvents` and `close` stop the watchdog. Drop
// the last reference on the loop's thread.
class RPLAutoRecoveringHTTPDataSource : public RPLDataSourceWrapper {
public:
    using Options = RPLAutoRecoveringHTTPDataSourceOptions;

    // `dataSource` is expected to be an RPLHTTPDataSource; any other source is never reconnected.
    explicit RPLAutoRecoveringHTTPDataSource(std::shared_ptr<RPLDataSource> dataSource);
    // `reachability` null: the system's (rtnetlink).
    explicit RPLAutoRecoveringHTTPDataSource(std::shared_ptr<RPLHTTPDataSource> dataSource,
                                             Options options = {},
                                             std::shared_ptr<NetworkReachability> reachability = nullptr);
    ~RPLAutoRecoveringHTTPDataSource() override;

    bool registerForEvents(const std::shared_ptr<RunLoop>& runLoop) override;
    void unregisterForEvents() override;
    void seekToOffset(int64_t offset) override;
    void close() override;
    std::string description() const override;
    void setPlaybackBufferProbe(RPLPlaybackBufferProbe probe) override;

    // How long the stream may stay silent, while the reader's buffer runs low, before a reconnect;
    // the inactive period when that is shorter.
    static constexpr int32_t kLowBufferStallMs = RetryPolicy::kLowBufferStallMs;
    // How often a stall with a low buffer is looked for.
    static constexpr int32_t kLowBufferCheckPeriodMs = RetryPolicy::kLowBufferCheckPeriodMs;

    std::shared_ptr<RPLHTTPDataSource> innerHTTPDataSource() const;
    const Options& options() const { return options_; }
    int32_t serial() const { return serial_; }
    // The delay of the next retry, in whole seconds.
    int32_t waitSeconds() const { return retry_.upcomingDelayMs() / 1000; }
    bool waitingForNetwork() const { return retry_.waitingForNetwork(); }
    // What has been raised as the connection's state last; empty before the first open.
    const std::optional<RPLConnectionStatus>& connectionStatus() const { return status_; }
    // The last retry timer scheduled (for inspection); it may have fired or become obsolete.
    const std::shared_ptr<Timer>& lastRetryTimer() const { return lastRetryTimer_; }
    bool hasTimeoutTimer() const { return timeoutTimer_ != nullptr; }
    bool hasStallCheckTimer() const { return stallCheckTimer_ != nullptr; }

    void dataSourceDataAvailable(RPLDataSource* dataSource) override;
    void dataSourceErrorOccured(RPLDataSource* dataSource) override;
    void dataSourceEof(RPLDataSource* dataSource) override;

    // The steps the timers and the notifier run.
    void timeoutTimerTick();
    void stallCheckTick();
    void reachabilityChanged();
    // `reason`: what ended the attempt, for the log and the connection status.
    void processRetryOnError(const std::string& reason = "the transfer failed");
    void attemptReconnectWithSerial(int32_t serial);
    bool hasGotNetworkConnection();

private:
    bool startNotifierOnRunLoop(const std::shared_ptr<RunLoop>& runLoop);
    void stopNotifier();
    void createTimeoutTimer();
    void destroyTimeoutTimer();
    void updateStallCheckTimer();
    void destroyStallCheckTimer();
    // Monotonic milliseconds of the last sign of life: registration, a reposition, a byte that
    // arrived, or a moment the transfer did not want bytes.
    uint64_t lastSignOfLifeMs();
    std::shared_ptr<RunLoop> innerEventsRunLoop() const;
    std::shared_ptr<RPLAutoRecoveringHTTPDataSource> sharedSelf();
    // Raises the connection's state when it differs from the one raised last.
    void announce(RPLConnectionStatus status);
    // A reconnect at once (a stall): the attempt is counted and announced like a retry.
    void reconnectNow(const std::string& reason);
    // Ends the source with `error`: nothing is retried any more.
    void giveUp(const RPLDataSourceError& error);

    int32_t serial_ = 0;
    RetryPolicy retry_;
    std::shared_ptr<Timer> timeoutTimer_;
    uint64_t ticksWhenLastDataReceived_ = 0;
    bool hasReceivedData_ = false; // bytes have arrived since the source was made
    bool liveSchedule_ = false;    // the stream showed itself live: RetryPolicy::kLiveReconnect
    std::string lastFailure_;      // what ended the last attempt, for a retry after a network change
    std::optional<RPLConnectionStatus> status_;
    std::shared_ptr<NetworkReachability> reachabilityRef_;
    Options options_;
    std::shared_ptr<Timer> lastRetryTimer_;
    RPLPlaybackBufferProbe bufferProbe_;
    std::shared_ptr<Timer> stallCheckTimer_;
    bool registered_ = false;
};

} // namespace ondabar
