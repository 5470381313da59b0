/*
 * Keeps an arrival-ordered log of data-source callbacks for tests that check which events came.
 * The callbacks append through one locked helper and the queries take the same mutex, so a test
 * thread can look while another thread is still raising events. Metadata changes are not logged.
 */
#pragma once

#include "datasources/RPLDataSource.h"

#include <mutex>
#include <string>
#include <vector>

namespace ondabar::testing {

// Records every data-source event as "data", "error" or "eof", with the source that raised it.
class RecordingDelegate : public RPLDataSourceDelegate {
public:
    struct Event {
        std::string kind;
        // Not owned: dereference it only while the source is alive.
        RPLDataSource* source;
    };

    void dataSourceDataAvailable(RPLDataSource* source) override { add("data", source); }
    void dataSourceErrorOccured(RPLDataSource* source) override { add("error", source); }
    void dataSourceEof(RPLDataSource* source) override { add("eof", source); }

    // Returns a copy, so events that arrive later do not change what the caller holds.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            out.push_back(e.kind);
        return out;
    }
    size_t count(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& e : events_)
            n += e.kind == kind;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void add(const char* kind, RPLDataSource* source) {
        std::lock_guard lock(mutex_);
        events_.push_back({kind, source});
    }
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

} // namespace ondabar::testing
