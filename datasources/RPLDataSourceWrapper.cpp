#include "datasources/RPLDataSourceWrapper.h"

#include <mutex>
#include <utility>

namespace ondabar {

RPLDataSourceWrapper::RPLDataSourceWrapper(std::shared_ptr<RPLDataSource> dataSource)
    : inner_(std::move(dataSource)) {
    if (inner_)
        inner_->setDelegate(this);
}

RPLDataSourceWrapper::~RPLDataSourceWrapper() {
    // The inner source holds a plain pointer to this wrapper and may outlive it through other
    // references, so the pointer is cleared here. This reaches the current inner source, not one
    // that was exchanged earlier.
    if (auto inner = innerDataSource())
        inner->setDelegate(nullptr);
}

std::shared_ptr<RPLDataSource> RPLDataSourceWrapper::innerDataSource() const {
    std::lock_guard lock(innerLock_);
    return inner_;
}

void RPLDataSourceWrapper::setInnerDataSource(std::shared_ptr<RPLDataSource> dataSource) {
    std::shared_ptr<RPLDataSource> previous;
    RPLPlaybackBufferProbe probe;
    {
        std::lock_guard lock(innerLock_);
        // Exchanged in the same locked step that copies the probe. If `setPlaybackBufferProbe`
        // runs at the same time, either it sees the new source or this method sees the new probe.
        previous = std::exchange(inner_, dataSource);
        probe = probe_;
    }
    // The new source learns the probe and `previous` is released here, both outside the lock.
    if (dataSource && probe)
        dataSource->setPlaybackBufferProbe(std::move(probe));
}

int64_t RPLDataSourceWrapper::length() const {
    auto inner = innerDataSource();
    return inner ? inner->length() : 0;
}

void RPLDataSourceWrapper::seekToOffset(int64_t offset) {
    if (auto inner = innerDataSource())
        inner->seekToOffset(offset);
}

int32_t RPLDataSourceWrapper::readIntoBuffer(uint8_t* buffer, int32_t size) {
    auto inner = innerDataSource();
    return inner ? inner->readIntoBuffer(buffer, size) : -1;
}

int64_t RPLDataSourceWrapper::position() const {
    auto inner = innerDataSource();
    return inner ? inner->position() : 0;
}

bool RPLDataSourceWrapper::registerForEvents(const std::shared_ptr<RunLoop>& runLoop) {
    auto inner = innerDataSource();
    return inner ? inner->registerForEvents(runLoop) : false;
}

void RPLDataSourceWrapper::unregisterForEvents() {
    if (auto inner = innerDataSource())
        inner->unregisterForEvents();
}

void RPLDataSourceWrapper::close() {
    if (auto inner = innerDataSource())
        inner->close();
}

bool RPLDataSourceWrapper::hasBytesAvailable() {
    auto inner = innerDataSource();
    return inner ? inner->hasBytesAvailable() : false;
}

uint32_t RPLDataSourceWrapper::audioFileTypeHint() const {
    auto inner = innerDataSource();
    return inner ? inner->audioFileTypeHint() : 0;
}

bool RPLDataSourceWrapper::isLiveStream() const {
    auto inner = innerDataSource();
    return inner && inner->isLiveStream();
}

std::string RPLDataSourceWrapper::contentType() const {
    auto inner = innerDataSource();
    return inner ? inner->contentType() : std::string();
}

void RPLDataSourceWrapper::setPlaybackBufferProbe(RPLPlaybackBufferProbe probe) {
    std::shared_ptr<RPLDataSource> inner;
    {
        std::lock_guard lock(innerLock_);
        // Copied, not moved, because the same probe is also passed on below. An empty probe is
        // stored and forwarded too, which clears the earlier one.
        probe_ = probe;
        inner = inner_;
    }
    if (inner)
        inner->setPlaybackBufferProbe(std::move(probe));
}

double RPLDataSourceWrapper::durationSeconds() const {
    auto inner = innerDataSource();
    return inner ? inner->durationSeconds() : 0;
}

double RPLDataSourceWrapper::seekToTime(double seconds) {
    auto inner = innerDataSource();
    return inner ? inner->seekToTime(seconds) : -1;
}

void RPLDataSourceWrapper::dataSourceDataAvailable(RPLDataSource*) {
    raiseDataAvailable(this);
}
void RPLDataSourceWrapper::dataSourceErrorOccured(RPLDataSource* dataSource) {
    takeErrorOf(dataSource);
    raiseErrorOccured(this);
}

void RPLDataSourceWrapper::takeErrorOf(const RPLDataSource* dataSource) {
    if (dataSource && dataSource->error())
        setError(*dataSource->error());
}
void RPLDataSourceWrapper::dataSourceEof(RPLDataSource*) {
    raiseEof(this);
}
void RPLDataSourceWrapper::dataSourceMetadataChanged(RPLDataSource*, const RPLStreamMetadata& metadata) {
    raiseMetadataChanged(this, metadata);
}

void RPLDataSourceWrapper::dataSourceDiscontinuity(RPLDataSource*) {
    raiseDiscontinuity(this);
}

void RPLDataSourceWrapper::dataSourceConnectionStatusChanged(RPLDataSource*,
                                                             const RPLConnectionStatus& status) {
    raiseConnectionStatusChanged(this, status);
}

} // namespace ondabar
