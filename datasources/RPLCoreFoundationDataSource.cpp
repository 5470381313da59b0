/*
 * Connects one platform read stream to the data-source events of its owner. Registration remembers
 * the run loop and attaches whatever stream exists at that moment; a stream set later is attached
 * by `reregisterForEvents`. Stream events then pass through `handleStreamEvent` and
 * `dispatchStreamEvent` to a virtual handler, which raises them to the delegate. Closing detaches
 * the stream first, then closes and drops it, after which reads fail.
 */
#include "datasources/RPLCoreFoundationDataSource.h"

#include "platform/RunLoop.h"

namespace ondabar {

namespace {
constexpr uint32_t kClientEvents =
    kStreamEventHasBytesAvailable | kStreamEventErrorOccurred | kStreamEventEndEncountered;
}

RPLCoreFoundationDataSource::~RPLCoreFoundationDataSource() {
    if (stream_) {
        if (eventsRunLoop_)
            detachStream();
        stream_->close();
        stream_.reset();
    }
    eventsRunLoop_.reset();
}

void RPLCoreFoundationDataSource::attachStream() {
    // The client reference is weak: it never keeps this source alive.
    std::weak_ptr<ReadStreamClient> client;
    // The aliasing constructor shares ownership with the source but points at its private client
    // base, so the weak reference expires together with the source. If no shared_ptr owns the
    // source, the lock fails and the stream gets an empty client.
    if (auto self = weak_from_this().lock())
        client = std::shared_ptr<ReadStreamClient>(self, static_cast<ReadStreamClient*>(this));
    stream_->setClient(kClientEvents, client);
    stream_->scheduleWithRunLoop(eventsRunLoop_);
}

void RPLCoreFoundationDataSource::detachStream() {
    stream_->setClient(0, {});
    stream_->unscheduleFromRunLoop();
}

bool RPLCoreFoundationDataSource::registerForEvents(const std::shared_ptr<RunLoop>& runLoop) {
    eventsRunLoop_ = runLoop;
    if (stream_ && eventsRunLoop_)
        attachStream();
    return true;
}

bool RPLCoreFoundationDataSource::reregisterForEvents() {
    if (!eventsRunLoop_ || !stream_)
        return false;
    attachStream();
    return true;
}

void RPLCoreFoundationDataSource::unregisterForEvents() {
    if (!stream_)
        return;
    detachStream();
    eventsRunLoop_.reset();
}

void RPLCoreFoundationDataSource::close() {
    if (!stream_)
        return;
    // Detaching needs the stream, so it comes before the reset. It also forgets the run loop: a
    // new stream needs `registerForEvents` again.
    if (eventsRunLoop_)
        unregisterForEvents();
    stream_->close();
    stream_.reset();
}

int32_t RPLCoreFoundationDataSource::readIntoBuffer(uint8_t* buffer, int32_t size) {
    if (!stream_)
        return -1;
    return stream_->read(buffer, size);
}

bool RPLCoreFoundationDataSource::hasBytesAvailable() {
    return stream_ && stream_->hasBytesAvailable();
}

StreamStatus RPLCoreFoundationDataSource::status() const {
    return stream_ ? stream_->status() : StreamStatus::NotOpen;
}

void RPLCoreFoundationDataSource::dataAvailable() {
    raiseDataAvailable(this);
}

void RPLCoreFoundationDataSource::eof() {
    raiseEof(this);
}

void RPLCoreFoundationDataSource::errorOccured() {
    // Set before the event, so a receiver that asks `isInErrorState` in its handler sees true.
    isInErrorState_ = true;
    raiseErrorOccured(this);
}

void RPLCoreFoundationDataSource::handleStreamEvent(ReadStream&, uint32_t eventKind) {
    // The stream holds a shared reference to this source for the whole dispatch.
    dispatchStreamEvent(eventKind);
}

void RPLCoreFoundationDataSource::dispatchStreamEvent(uint32_t eventKind) {
    switch (eventKind) {
    case kStreamEventOpenCompleted:
        openCompleted();
        break;
    case kStreamEventHasBytesAvailable:
        dataAvailable();
        break;
    case kStreamEventErrorOccurred:
        errorOccured();
        break;
    case kStreamEventEndEncountered:
        eof();
        break;
    default:
        break;
    }
}

} // namespace ondabar
