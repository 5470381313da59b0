#include "datasources/RPLAutoRecoveringHTTPDataSource.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"

#include <algorithm>

namespace ondabar {

namespace {

RPLAutoRecoveringHTTPDataSourceOptions withDefaults(RPLAutoRecoveringHTTPDataSourceOptions options) {
    if (options.watchdogPeriodSeconds == 0)
        options.watchdogPeriodSeconds = RetryPolicy::kWatchdogPeriodSeconds;
    if (options.inactivePeriodBeforeReconnectSeconds == 0)
        options.inactivePeriodBeforeReconnectSeconds = RetryPolicy::kInactivePeriodSeconds;
    return options;
}

std::chrono::milliseconds seconds(int32_t value) {
    // Negative values become zero, and widening to 64 bits before multiplying keeps large ones
    // from overflowing.
    return std::chrono::milliseconds(static_cast<int64_t>(std::max(value, 0)) * 1000);
}

} // namespace

RPLAutoRecoveringHTTPDataSource::RPLAutoRecoveringHTTPDataSource(std::shared_ptr<RPLDataSource> dataSource)
    : RPLAutoRecoveringHTTPDataSource(std::dynamic_pointer_cast<RPLHTTPDataSource>(dataSource)) {
    // The cast gave null, so the base class was handed nothing; the source is installed here and
    // this object made its delegate by hand. attemptReconnectWithSerial then finds no HTTP source
    // and does nothing.
    if (!innerDataSource() && dataSource) {
        // Not an HTTP source: wrap it all the same, without reconnects.
        setInnerDataSource(dataSource);
        dataSource->setDelegate(this);
    }
}

RPLAutoRecoveringHTTPDataSource::RPLAutoRecoveringHTTPDataSource(
    std::shared_ptr<RPLHTTPDataSource> dataSource, Options options,
    std::shared_ptr<NetworkReachability> reachability)
    : RPLDataSourceWrapper(std::move(dataSource))
    , reachabilityRef_(reachability ? std::move(reachability) : std::make_shared<Reachability>())
    , options_(withDefaults(options)) {}

RPLAutoRecoveringHTTPDataSource::~RPLAutoRecoveringHTTPDataSource() {
    logf("RPLAutoRecoveringHTTPDataSource dealloc");
    // The inner source is shared and may outlive this wrapper, so its delegate link is cut before
    // anything else is torn down.
    if (auto inner = innerDataSource())
        inner->setDelegate(nullptr);
    stopNotifier();
    destroyTimeoutTimer();
    destroyStallCheckTimer();
    reachabilityRef_.reset();
}

std::shared_ptr<RPLHTTPDataSource> RPLAutoRecoveringHTTPDataSource::innerHTTPDataSource() const {
    return std::dynamic_pointer_cast<RPLHTTPDataSource>(innerDataSource());
}

std::shared_ptr<RunLoop> RPLAutoRecoveringHTTPDataSource::innerEventsRunLoop() const {
    const auto inner = std::dynamic_pointer_cast<RPLCoreFoundationDataSource>(innerDataSource());
    return inner ? inner->eventsRunLoop() : nullptr;
}

std::shared_ptr<RPLAutoRecoveringHTTPDataSource> RPLAutoRecoveringHTTPDataSource::sharedSelf() {
    return std::static_pointer_cast<RPLAutoRecoveringHTTPDataSource>(weak_from_this().lock());
}

std::string RPLAutoRecoveringHTTPDataSource::description() const {
    return formatf("HTTP data source with file length: %lld and position: %lld", length(), position());
}

bool RPLAutoRecoveringHTTPDataSource::registerForEvents(const std::shared_ptr<RunLoop>& runLoop) {
    // The timers are scheduled on the run loop the inner source reports, so it is registered
    // before they are made.
    RPLDataSourceWrapper::registerForEvents(runLoop);
    startNotifierOnRunLoop(runLoop);
    destroyTimeoutTimer();
    // Silence is counted from registration; an older mark could make the first tick reconnect.
    ticksWhenLastDataReceived_ = monotonicMs();
    createTimeoutTimer();
    registered_ = true;
    updateStallCheckTimer();
    return true;
}

void RPLAutoRecoveringHTTPDataSource::unregisterForEvents() {
    stopNotifier();
    RPLDataSourceWrapper::unregisterForEvents();
    destroyTimeoutTimer();
    registered_ = false;
    destroyStallCheckTimer();
    ++serial_; // a retry still pending belongs to a reader that has gone
}

void RPLAutoRecoveringHTTPDataSource::seekToOffset(int64_t offset) {
    ticksWhenLastDataReceived_ = monotonicMs();
    if (!hasReceivedData_)
        announce({RPLConnectionState::Connecting, {}, 0, 0});
    RPLDataSourceWrapper::seekToOffset(offset);
}

void RPLAutoRecoveringHTTPDataSource::close() {
    destroyTimeoutTimer();
    destroyStallCheckTimer();
    ++serial_; // closed by its reader: no retry may reopen it
    RPLDataSourceWrapper::close();
}

void RPLAutoRecoveringHTTPDataSource::setPlaybackBufferProbe(RPLPlaybackBufferProbe probe) {
    bufferProbe_ = std::move(probe);
    updateStallCheckTimer();
}

void RPLAutoRecoveringHTTPDataSource::dataSourceDataAvailable(RPLDataSource* dataSource) {
    auto inner = innerDataSource();
    if (!inner || !inner->hasBytesAvailable())
        return;
    ++serial_;
    if (!liveSchedule_)
        if (const auto http = innerHTTPDataSource(); http && http->isLiveStream()) {
            liveSchedule_ = true;
            retry_.setSchedule(RetryPolicy::kLiveReconnect);
        }
    retry_.dataArrived();
    hasReceivedData_ = true;
    // An HTTP source tells when bytes really arrived (a data event also follows a read that left
    // bytes behind); any other source counts its data events.
    if (!innerHTTPDataSource())
        ticksWhenLastDataReceived_ = monotonicMs();
    announce({RPLConnectionState::Receiving, {}, 0, 0});
    RPLDataSourceWrapper::dataSourceDataAvailable(dataSource);
}

void RPLAutoRecoveringHTTPDataSource::dataSourceEof(RPLDataSource* dataSource) {
    logf("dataSourceEof");
    if (position() < length()) {
        processRetryOnError("the connection ended early");
        return;
    }
    const auto http = innerHTTPDataSource();
    if (http && http->isLiveStream()) {
        // A live stream does not end: its server went away or closed on us.
        logf("live stream closed by its server at %lld; reconnecting", position());
        processRetryOnError("the server closed the stream");
        return;
    }
    RPLDataSourceWrapper::dataSourceEof(dataSource);
}

void RPLAutoRecoveringHTTPDataSource::dataSourceErrorOccured(RPLDataSource* dataSource) {
    logf("dataSourceErrorOccured");
    const auto http = innerHTTPDataSource();
    if (http && http->httpStatusCode() == 416) {
        // The position is at or past the end: that is the end, not a failure.
        RPLDataSourceWrapper::dataSourceEof(dataSource);
        return;
    }
    const auto& error = dataSource ? dataSource->error() : std::nullopt;
    if (RetryPolicy::endsTheItem(error, hasReceivedData_)) {
        giveUp(*error);
        return;
    }
    processRetryOnError(error ? error->reason : std::string("the transfer failed"));
}

void RPLAutoRecoveringHTTPDataSource::giveUp(const RPLDataSourceError& error) {
    logf("giving up: %s", error.reason);
    destroyTimeoutTimer();
    destroyStallCheckTimer();
    ++serial_; // no retry may reopen it
    retry_.setWaitingForNetwork(false);
    setError(error);
    raiseErrorOccured(this);
}

void RPLAutoRecoveringHTTPDataSource::announce(RPLConnectionStatus status) {
    if (status_ == status)
        return;
    status_ = status;
    raiseConnectionStatusChanged(this, status);
}

bool RPLAutoRecoveringHTTPDataSource::startNotifierOnRunLoop(const std::shared_ptr<RunLoop>& runLoop) {
    if (!reachabilityRef_)
        return false;
    std::weak_ptr<RPLDataSource> weakSelf = weak_from_this();
    return reachabilityRef_->startNotifier(runLoop, [weakSelf] {
        if (auto self = std::static_pointer_cast<RPLAutoRecoveringHTTPDataSource>(weakSelf.lock()))
            self->reachabilityChanged();
    });
}

void RPLAutoRecoveringHTTPDataSource::stopNotifier() {
    if (reachabilityRef_)
        reachabilityRef_->stopNotifier();
}

bool RPLAutoRecoveringHTTPDataSource::hasGotNetworkConnection() {
    return reachabilityRef_ && reachabilityRef_->isReachable();
}

void RPLAutoRecoveringHTTPDataSource::createTimeoutTimer() {
    destroyTimeoutTimer();
    const auto loop = innerEventsRunLoop();
    auto self = sharedSelf();
    if (!loop || !self)
        return;
    // The callback owns this object while the timer lives, so the reader has to call
    // unregisterForEvents or close; dropping its last pointer does not stop the timer.
    timeoutTimer_ = loop->scheduleTimer(seconds(options_.watchdogPeriodSeconds), true,
                                        [self](Timer&) { self->timeoutTimerTick(); });
}

void RPLAutoRecoveringHTTPDataSource::destroyTimeoutTimer() {
    if (!timeoutTimer_)
        return;
    timeoutTimer_->invalidate();
    timeoutTimer_.reset();
}

uint64_t RPLAutoRecoveringHTTPDataSource::lastSignOfLifeMs() {
    uint64_t mark = ticksWhenLastDataReceived_;
    if (const auto http = innerHTTPDataSource())
        mark = std::max(mark, http->lastIncomingActivityMs());
    // While the reader held back because its buffers were full, the stream was not read and its
    // transfer was not serviced: that time is not a silence of the network.
    if (bufferProbe_)
        if (const auto level = bufferProbe_())
            mark = std::max(mark, level->readerResumedMs);
    return mark;
}

void RPLAutoRecoveringHTTPDataSource::updateStallCheckTimer() {
    const auto loop = innerEventsRunLoop();
    auto self = sharedSelf();
    // Called from both registerForEvents and setPlaybackBufferProbe, so their order does not
    // matter: the timer is made once both have happened and the inner source is HTTP. A timer
    // already running is kept, so its period does not restart.
    if (!registered_ || !bufferProbe_ || !loop || !self || !innerHTTPDataSource()) {
        destroyStallCheckTimer();
        return;
    }
    if (stallCheckTimer_)
        return;
    stallCheckTimer_ = loop->scheduleTimer(std::chrono::milliseconds(kLowBufferCheckPeriodMs), true,
                                           [self](Timer&) { self->stallCheckTick(); });
}

void RPLAutoRecoveringHTTPDataSource::destroyStallCheckTimer() {
    if (!stallCheckTimer_)
        return;
    stallCheckTimer_->invalidate();
    stallCheckTimer_.reset();
}

void RPLAutoRecoveringHTTPDataSource::stallCheckTick() {
    if (!bufferProbe_ || hasBytesAvailable() || !hasGotNetworkConnection())
        return;
    // Nothing has flowed on this request yet: the connect time-out and the watchdog judge a
    // request that never started; reconnecting it early would only start it over.
    const auto http = innerHTTPDataSource();
    if (!http || http->relativePosition() == 0)
        return;
    const uint64_t lastLife = lastSignOfLifeMs();
    const uint64_t now = monotonicMs();
    const int64_t limitMs =
        std::min<int64_t>(kLowBufferStallMs, int64_t{options_.inactivePeriodBeforeReconnectSeconds} * 1000);
    if (now < lastLife || static_cast<int64_t>(now - lastLife) < limitMs)
        return;
    const auto level = bufferProbe_();
    if (!level || level->bufferedSeconds >= level->lowWaterSeconds)
        return;
    logf("stall with %.1f s of audio left %lld/%lld", level->bufferedSeconds, position(), length());
    reconnectNow(formatf("no data for %.1f s", static_cast<double>(now - lastLife) / 1000.0));
}

void RPLAutoRecoveringHTTPDataSource::reconnectNow(const std::string& reason) {
    lastFailure_ = reason;
    ++serial_;
    const int32_t attempt = retry_.attempts() + 1;
    announce({RPLConnectionState::Retrying, reason, attempt, 0});
    attemptReconnectWithSerial(serial_);
}

void RPLAutoRecoveringHTTPDataSource::timeoutTimerTick() {
    if (hasBytesAvailable())
        return;
    if (!hasGotNetworkConnection())
        return;
    const uint64_t now = monotonicMs();
    const uint64_t lastLife = lastSignOfLifeMs();
    const uint64_t elapsedSeconds = now > lastLife ? (now - lastLife) / 1000 : 0;
    if (elapsedSeconds < static_cast<uint64_t>(std::max(options_.inactivePeriodBeforeReconnectSeconds, 0)))
        return;
    logf("timeoutTimerTick %lld/%lld", position(), length());
    reconnectNow(formatf("no data for %lld s", static_cast<long long>(elapsedSeconds)));
}

void RPLAutoRecoveringHTTPDataSource::processRetryOnError(const std::string& reason) {
    lastFailure_ = reason;
    if (!hasGotNetworkConnection()) {
        if (!retry_.waitingForNetwork())
            logf("%s; waiting for the network", reason);
        retry_.setWaitingForNetwork(true);
        announce({RPLConnectionState::WaitingForNetwork, reason, 0, 0});
        return;
    }
    retry_.setWaitingForNetwork(false);
    const auto loop = innerEventsRunLoop();
    auto self = sharedSelf();
    if (!loop || !self)
        return;
    const int32_t serial = ++serial_;
    const int32_t delayMs = retry_.nextDelayMs();
    logf("%s; retrying in %.1f s (attempt %d)", reason, delayMs / 1000.0, retry_.attempts());
    announce({RPLConnectionState::Retrying, reason, retry_.attempts(), delayMs});
    lastRetryTimer_ = loop->scheduleTimer(std::chrono::milliseconds(delayMs), false, [self, serial](Timer&) {
        self->attemptReconnectWithSerial(serial);
    });
}

void RPLAutoRecoveringHTTPDataSource::attemptReconnectWithSerial(int32_t serial) {
    // Callers that reconnect at once pass the number they have just raised, so this stops only
    // outdated retry timers.
    if (serial != serial_)
        return;
    logf("attemptReconnect %lld/%lld", position(), length());
    const auto http = innerHTTPDataSource();
    if (http && http->eventsRunLoop())
        http->reconnect();
}

void RPLAutoRecoveringHTTPDataSource::reachabilityChanged() {
    if (!retry_.waitingForNetwork())
        return;
    retry_.setWaitingForNetwork(false);
    logf("reachabilityChanged %lld/%lld", position(), length());
    ++serial_;
    announce({RPLConnectionState::Retrying, lastFailure_, retry_.attempts() + 1, 0});
    attemptReconnectWithSerial(serial_);
}

} // namespace ondabar
