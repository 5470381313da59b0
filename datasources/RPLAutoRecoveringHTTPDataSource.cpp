/*
 * Wraps a data source and keeps an HTTP stream going by reconnecting, so that errors and early
 * ends are not passed on to the reader. Those go through processRetryOnError, which waits a little
 * longer each time, or until the network returns. Two repeating timers, a watchdog and a check for
 * a playback buffer running low, look for silence without an error and reconnect at once. All
 * paths meet in attemptReconnectWithSerial, where serial_ decides whether a scheduled retry still
 * counts: data, a newer attempt, closing or unregistering raises it. unregisterForEvents and close
 * stop both timers.
 */
#include "datasources/RPLAutoRecoveringHTTPDataSource.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"

#include <algorithm>

namespace ondabar {

namespace {

constexpr int32_t kDefaultWatchdogPeriodSeconds = 8;
constexpr int32_t kDefaultInactivePeriodSeconds = 15;
constexpr int32_t kMaxWaitSeconds = 5;

RPLAutoRecoveringHTTPDataSourceOptions withDefaults(RPLAutoRecoveringHTTPDataSourceOptions options) {
    if (options.watchdogPeriodSeconds == 0)
        options.watchdogPeriodSeconds = kDefaultWatchdogPeriodSeconds;
    if (options.inactivePeriodBeforeReconnectSeconds == 0)
        options.inactivePeriodBeforeReconnectSeconds = kDefaultInactivePeriodSeconds;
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
    // Gives the request after the seek a full inactivity period before the watchdog may step in.
    ticksWhenLastDataReceived_ = monotonicMs();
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
    // An event without bytes is no proof of recovery: it neither cancels a pending retry nor
    // resets the delay, and it is not forwarded.
    if (!inner || !inner->hasBytesAvailable())
        return;
    // Data is flowing, so a retry still scheduled is outdated and the next failure starts again at
    // one second.
    ++serial_;
    waitSeconds_ = 1;
    // An HTTP source tells when bytes really arrived (a data event also follows a read that left
    // bytes behind); any other source counts its data events.
    if (!innerHTTPDataSource())
        ticksWhenLastDataReceived_ = monotonicMs();
    RPLDataSourceWrapper::dataSourceDataAvailable(dataSource);
}

void RPLAutoRecoveringHTTPDataSource::dataSourceEof(RPLDataSource* dataSource) {
    logf("dataSourceEof");
    if (position() < length()) {
        processRetryOnError();
        return;
    }
    const auto http = innerHTTPDataSource();
    if (http && http->isLiveStream()) {
        // A live stream does not end: its server went away or closed on us.
        logf("live stream closed by its server at %lld; reconnecting", position());
        processRetryOnError();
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
    processRetryOnError();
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
    // The shorter of the two limits wins, so a small inactive period also speeds up this check.
    // The product is made in 64 bits so that it cannot overflow.
    const int64_t limitMs =
        std::min<int64_t>(kLowBufferStallMs, int64_t{options_.inactivePeriodBeforeReconnectSeconds} * 1000);
    // The first test guards the unsigned subtraction, which would wrap to a huge value if the mark
    // were later than now.
    if (now < lastLife || static_cast<int64_t>(now - lastLife) < limitMs)
        return;
    const auto level = bufferProbe_();
    if (!level || level->bufferedSeconds >= level->lowWaterSeconds)
        return;
    ++serial_;
    logf("stall with %.1f s of audio left %lld/%lld", level->bufferedSeconds, position(), length());
    attemptReconnectWithSerial(serial_);
}

void RPLAutoRecoveringHTTPDataSource::timeoutTimerTick() {
    if (hasBytesAvailable())
        return;
    if (!hasGotNetworkConnection())
        return;
    const uint64_t now = monotonicMs();
    const uint64_t lastLife = lastSignOfLifeMs();
    // Whole seconds, rounded down. With the default 8 and 15 seconds and data last seen as the
    // timer started, the tick at 8 s returns and the one at 16 s reconnects.
    const uint64_t elapsedSeconds = now > lastLife ? (now - lastLife) / 1000 : 0;
    if (elapsedSeconds < static_cast<uint64_t>(std::max(options_.inactivePeriodBeforeReconnectSeconds, 0)))
        return;
    ++serial_;
    logf("timeoutTimerTick %lld/%lld", position(), length());
    attemptReconnectWithSerial(serial_);
}

void RPLAutoRecoveringHTTPDataSource::processRetryOnError() {
    // Offline, no retry timer is started; reachabilityChanged picks the retry up when the network
    // state changes.
    if (!hasGotNetworkConnection()) {
        waitingForNetwork_ = true;
        return;
    }
    waitingForNetwork_ = false;
    const auto loop = innerEventsRunLoop();
    auto self = sharedSelf();
    if (!loop || !self)
        return;
    // The timer keeps the number it was made with; any later change to serial_ turns its callback
    // into a no-op, so the timer need not be cancelled.
    const int32_t serial = ++serial_;
    lastRetryTimer_ = loop->scheduleTimer(
        seconds(waitSeconds_), false, [self, serial](Timer&) { self->attemptReconnectWithSerial(serial); });
    // After data has reset the delay, failures in a row wait 1, 2, 3, 4, 5 and then 5 seconds
    // each.
    waitSeconds_ = std::min(waitSeconds_ + 1, kMaxWaitSeconds);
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
    // Network changes matter only when a failure was put off for lack of a connection; others
    // leave a running stream alone.
    if (!waitingForNetwork_)
        return;
    waitingForNetwork_ = false;
    logf("reachabilityChanged %lld/%lld", position(), length());
    ++serial_;
    attemptReconnectWithSerial(serial_);
}

} // namespace ondabar
