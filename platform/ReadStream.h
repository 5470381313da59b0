#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace ondabar {

class RunLoop;
class ReadStream;

// Stream event kinds; values are bit flags so a client can ask for a set of them.
enum StreamEventKind : uint32_t {
    kStreamEventOpenCompleted = 1,
    kStreamEventHasBytesAvailable = 2,
    kStreamEventErrorOccurred = 8,
    kStreamEventEndEncountered = 16,
};

// Stream status codes.
enum class StreamStatus : int64_t {
    NotOpen = 0,
    Opening = 1,
    Open = 2,
    Reading = 3,
    Writing = 4,
    AtEnd = 5,
    Closed = 6,
    Error = 7,
};

// Receives a stream's events. The stream keeps only a weak reference to its client and holds a
// shared one for the length of each dispatch, so an event can never reach a destroyed client.
class ReadStreamClient {
public:
    virtual ~ReadStreamClient() = default;
    virtual void handleStreamEvent(ReadStream& stream, uint32_t eventKind) = 0;
};

// A byte stream that delivers its events on the thread of the run loop it is scheduled on, and
// only while it is scheduled and has a client: none after unscheduling, removing the client, or
// closing. Every operation is called on that thread (or before the stream is scheduled).
class ReadStream : public std::enable_shared_from_this<ReadStream> {
public:
    virtual ~ReadStream() = default;

    // Sets the client and the events it wants (a set of StreamEventKind); an empty client removes it.
    void setClient(uint32_t events, std::weak_ptr<ReadStreamClient> client);
    // Attaches the stream to a run loop; pending and future events are delivered there.
    virtual void scheduleWithRunLoop(std::shared_ptr<RunLoop> loop);
    virtual void unscheduleFromRunLoop();

    virtual bool open() = 0;
    virtual void close() = 0;
    // Up to `size` bytes: the count read, 0 at the end of the stream, -1 on an error.
    virtual int32_t read(uint8_t* buffer, int32_t size) = 0;
    virtual bool hasBytesAvailable() const = 0;
    virtual StreamStatus status() const = 0;

protected:
    // Queues an event for delivery on the scheduled loop. Events of one kind are coalesced while
    // one is pending; an event raised while unscheduled is delivered once the stream is scheduled.
    void signalEvent(uint32_t eventKind);
    // Drops every queued event (used when closing).
    void cancelEvents() { pendingEvents_ = 0; }
    const std::shared_ptr<RunLoop>& scheduledLoop() const { return loop_; }

private:
    void deliverPending(uint64_t generation);
    void queueDelivery();

    std::shared_ptr<RunLoop> loop_;
    std::weak_ptr<ReadStreamClient> client_;
    uint32_t clientEvents_ = 0;
    uint32_t pendingEvents_ = 0;
    bool deliveryQueued_ = false;
    // Bumped by every (un)scheduling so a delivery queued for an old attachment is ignored.
    uint64_t generation_ = 0;
};

} // namespace ondabar
