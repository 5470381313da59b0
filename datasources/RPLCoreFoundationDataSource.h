#pragma once

#include "datasources/RPLDataSource.h"
#include "platform/ReadStream.h"

namespace ondabar {

// Base of the sources that read from a platform read stream (HTTP, local file). It owns the
// stream, attaches it to the registered run loop and turns the stream's events into data-source
// events. It creates no stream itself: subclasses create one and call `reregisterForEvents`.
//
// The stream keeps only a weak reference to this source (its client), and holds a shared one for
// each dispatch, so a stream event never reaches a destroyed source.
class RPLCoreFoundationDataSource : public RPLDataSource, private ReadStreamClient {
public:
    RPLCoreFoundationDataSource() = default;
    ~RPLCoreFoundationDataSource() override;

    bool registerForEvents(const std::shared_ptr<RunLoop>& runLoop) override;
    // Attaches the current stream to the registered run loop; false without either.
    bool reregisterForEvents();
    void unregisterForEvents() override;

    virtual void open() {}
    void seekToOffset(int64_t offset) override { (void)offset; }
    void close() override;

    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override;
    bool hasBytesAvailable() override;
    StreamStatus status() const;
    bool isInErrorState() const { return isInErrorState_; }
    const std::shared_ptr<RunLoop>& eventsRunLoop() const { return eventsRunLoop_; }

    // Event handlers; subclasses override `dataAvailable`.
    virtual void dataAvailable();
    virtual void eof();
    virtual void errorOccured();
    virtual void openCompleted() {}

    // Routes one stream event kind to its handler; unknown kinds reach none.
    void dispatchStreamEvent(uint32_t eventKind);

protected:
    const std::shared_ptr<ReadStream>& stream() const { return stream_; }
    void setStream(std::shared_ptr<ReadStream> stream) { stream_ = std::move(stream); }
    void setEventsRunLoop(std::shared_ptr<RunLoop> loop) { eventsRunLoop_ = std::move(loop); }
    void setIsInErrorState(bool value) { isInErrorState_ = value; }

private:
    void handleStreamEvent(ReadStream& stream, uint32_t eventKind) override;
    void attachStream();
    void detachStream();

    std::shared_ptr<ReadStream> stream_;
    bool isInErrorState_ = false;
    std::shared_ptr<RunLoop> eventsRunLoop_;
};

} // namespace ondabar
