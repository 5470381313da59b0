#include "datasources/RPLDataSource.h"

namespace ondabar {

void RPLDataSource::raiseDataAvailable(RPLDataSource* source) {
    if (auto* receiver = delegate())
        receiver->dataSourceDataAvailable(source);
}

void RPLDataSource::raiseErrorOccured(RPLDataSource* source) {
    if (auto* receiver = delegate())
        receiver->dataSourceErrorOccured(source);
}

void RPLDataSource::raiseEof(RPLDataSource* source) {
    if (auto* receiver = delegate())
        receiver->dataSourceEof(source);
}

void RPLDataSource::raiseMetadataChanged(RPLDataSource* source, const RPLStreamMetadata& metadata) {
    if (auto* receiver = delegate())
        receiver->dataSourceMetadataChanged(source, metadata);
}

void RPLDataSource::raiseDiscontinuity(RPLDataSource* source) {
    if (auto* receiver = delegate())
        receiver->dataSourceDiscontinuity(source);
}

void RPLDataSource::raiseConnectionStatusChanged(RPLDataSource* source, const RPLConnectionStatus& status) {
    if (auto* receiver = delegate())
        receiver->dataSourceConnectionStatusChanged(source, status);
}

} // namespace ondabar
