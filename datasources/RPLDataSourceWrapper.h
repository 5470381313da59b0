#pragma once

#include "datasources/RPLDataSource.h"
#include "platform/realtime/SpinLock.h"

namespace ondabar {

// A data source that forwards to an inner source and relays the inner source's events as its own
// (with the wrapper as the data source). It is the inner source's only receiver.
class RPLDataSourceWrapper : public RPLDataSource, public RPLDataSourceDelegate {
public:
    explicit RPLDataSourceWrapper(std::shared_ptr<RPLDataSource> dataSource);
    ~RPLDataSourceWrapper() override;

    // Atomic accessors. Setting a new inner source changes no source's delegate; it hands the new
    // source the playback buffer probe the wrapper was given, if any.
    std::shared_ptr<RPLDataSource> innerDataSource() const;
    void setInnerDataSource(std::shared_ptr<RPLDataSource> dataSource);

    int64_t length() const override;
    void seekToOffset(int64_t offset) override;
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override;
    int64_t position() const override;
    bool registerForEvents(const std::shared_ptr<RunLoop>& runLoop) override;
    void unregisterForEvents() override;
    void close() override;
    bool hasBytesAvailable() override;
    uint32_t audioFileTypeHint() const override;
    std::string contentType() const override;
    bool isLiveStream() const override;
    // Not forwarded: a wrapper can always be repositioned.
    bool supportsSeek() const override { return true; }
    void setPlaybackBufferProbe(RPLPlaybackBufferProbe probe) override;
    double durationSeconds() const override;
    double seekToTime(double seconds) override;

    // Events of the inner source, re-raised with the wrapper as the source (an error with the
    // inner source's error record).
    void dataSourceDataAvailable(RPLDataSource* dataSource) override;
    void dataSourceErrorOccured(RPLDataSource* dataSource) override;
    void dataSourceEof(RPLDataSource* dataSource) override;
    void dataSourceMetadataChanged(RPLDataSource* dataSource, const RPLStreamMetadata& metadata) override;
    void dataSourceDiscontinuity(RPLDataSource* dataSource) override;
    void dataSourceConnectionStatusChanged(RPLDataSource* dataSource,
                                           const RPLConnectionStatus& status) override;

protected:
    // Takes the error record of `dataSource` (an inner source that failed) as this source's own.
    void takeErrorOf(const RPLDataSource* dataSource);

private:
    mutable realtime::SpinLock innerLock_; // guards inner_ and probe_
    std::shared_ptr<RPLDataSource> inner_;
    RPLPlaybackBufferProbe probe_; // kept for inner sources set later
};

} // namespace ondabar
