#pragma once

#include "datasources/RPLDataSource.h"
#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"

#include <memory>
#include <string>

namespace ondabar::testing {

// Reads like the player: once per data event, at most 64 KiB, and reopens at the position when
// a read fails. Every field is touched on the loop thread only.
class ReadingDelegate : public RPLDataSourceDelegate {
public:
    void dataSourceDataAvailable(RPLDataSource* source) override {
        ++dataEvents;
        if (!reading || !source->hasBytesAvailable())
            return;
        readOnce(source, readSize);
    }
    void dataSourceErrorOccured(RPLDataSource*) override { ++errors; }
    void dataSourceEof(RPLDataSource*) override {
        if (eofs++ == 0)
            bytesAtEof = bytes.size();
    }
    void dataSourceMetadataChanged(RPLDataSource*, const RPLStreamMetadata& announced) override {
        metadata.push_back(announced);
    }
    void dataSourceConnectionStatusChanged(RPLDataSource*, const RPLConnectionStatus& status) override {
        statuses.push_back(status);
    }

    int32_t readOnce(RPLDataSource* source, int32_t size) {
        std::string buffer(static_cast<size_t>(size), '\0');
        const int32_t n = source->readIntoBuffer(reinterpret_cast<uint8_t*>(buffer.data()), size);
        if (n > 0)
            bytes.append(buffer.data(), static_cast<size_t>(n));
        else if (n < 0)
            source->seekToOffset(source->position());
        return n;
    }

    static constexpr int32_t kReadSize = 64 * 1024;
    bool reading = true;
    int32_t readSize = kReadSize;
    std::string bytes;
    std::vector<RPLStreamMetadata> metadata;
    std::vector<RPLConnectionStatus> statuses;
    int dataEvents = 0;
    int errors = 0;
    int eofs = 0;
    size_t bytesAtEof = 0; // how many bytes had been read when the first end was reported
};

// A source registered on a loop thread of its own, with a reading delegate; torn down on that
// thread in the order the player follows.
template <typename Source> class SourceRun {
public:
    explicit SourceRun(std::shared_ptr<Source> source)
        : source_(std::move(source)) {
        thread.sync([&] {
            source_->setDelegate(&delegate);
            source_->registerForEvents(thread.loop());
        });
    }
    ~SourceRun() {
        thread.sync([&] {
            source_->setDelegate(nullptr);
            source_->unregisterForEvents();
            source_->close();
            source_.reset();
        });
    }
    template <typename F> auto onLoop(F&& f) { return thread.sync(std::forward<F>(f)); }
    void seek(int64_t offset) {
        thread.sync([&] { source_->seekToOffset(offset); });
    }
    bool waitForEof(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return thread.waitFor([&] { return delegate.eofs > 0; }, timeout);
    }
    std::string bytes() {
        return thread.sync([&] { return delegate.bytes; });
    }
    Source& source() { return *source_; }

    LoopThread thread;
    ReadingDelegate delegate;

private:
    std::shared_ptr<Source> source_;
};

} // namespace ondabar::testing
