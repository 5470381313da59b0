/*
 * Collects a stream's events as bits in pendingEvents_ and hands them to the client from a task on
 * the run loop, never from inside signalEvent. One queued task can serve several events.
 * Scheduling and unscheduling both bump generation_, so a task queued earlier finds a stale number
 * and does nothing.
 */
#include "platform/ReadStream.h"

#include "platform/RunLoop.h"

namespace ondabar {

void ReadStream::setClient(uint32_t events, std::weak_ptr<ReadStreamClient> client) {
    client_ = std::move(client);
    clientEvents_ = client_.expired() ? 0 : events;
}

void ReadStream::scheduleWithRunLoop(std::shared_ptr<RunLoop> loop) {
    loop_ = std::move(loop);
    ++generation_;
    // The task of the old attachment returns early without clearing this flag; left set, it would
    // keep queueDelivery from posting to the new loop.
    deliveryQueued_ = false;
    if (pendingEvents_)
        queueDelivery();
}

void ReadStream::unscheduleFromRunLoop() {
    loop_.reset();
    ++generation_;
    deliveryQueued_ = false;
}

void ReadStream::signalEvent(uint32_t eventKind) {
    pendingEvents_ |= eventKind;
    if (loop_)
        queueDelivery();
}

void ReadStream::queueDelivery() {
    if (deliveryQueued_)
        return;
    deliveryQueued_ = true;
    std::weak_ptr<ReadStream> weakSelf = weak_from_this();
    const uint64_t generation = generation_;
    loop_->perform([weakSelf, generation] {
        if (auto self = weakSelf.lock())
            self->deliverPending(generation);
    });
}

void ReadStream::deliverPending(uint64_t generation) {
    if (generation != generation_ || !loop_)
        return;
    deliveryQueued_ = false;
    // Errors and the end are reported after any data event raised before them.
    static constexpr uint32_t order[] = {kStreamEventOpenCompleted, kStreamEventHasBytesAvailable,
                                         kStreamEventErrorOccurred, kStreamEventEndEncountered};
    auto keepAlive = shared_from_this();
    for (const uint32_t kind : order) {
        if (!(pendingEvents_ & kind))
            continue;
        // Cleared before the call, so the same kind signalled from inside the client is kept and
        // queues another delivery. Kinds the client did not ask for are dropped here.
        pendingEvents_ &= ~kind;
        if (!(clientEvents_ & kind))
            continue;
        auto client = client_.lock();
        if (!client)
            return;
        client->handleStreamEvent(*this, kind);
        // The client may have unscheduled, closed or rescheduled the stream.
        if (generation != generation_ || !loop_)
            return;
    }
}

} // namespace ondabar
