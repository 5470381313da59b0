#pragma once

// Every line the system logs while a LogCapture lives (through the log observer), for tests that
// assert on what was logged. Only one capture may live at a time: it replaces any observer set
// before it and removes the observer when it ends.
//
// Thread contract: lines arrive on any thread; every accessor may be called from any thread.

#include "platform/Log.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ondabar::testing {

class LogCapture {
public:
    LogCapture() {
        setLogObserver([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { setLogObserver({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Every line, each ended by a newline: for assertion messages.
    std::string all() const {
        std::string text;
        for (const auto& line : lines())
            text += line + "\n";
        return text;
    }
    size_t countEqual(std::string_view line) const {
        return countWhere([&](const std::string& l) { return l == line; });
    }
    size_t countStartingWith(std::string_view prefix) const {
        return countWhere([&](const std::string& l) { return l.starts_with(prefix); });
    }
    size_t countContaining(std::string_view part) const {
        return countWhere([&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    bool containsPrefix(std::string_view prefix) const { return countStartingWith(prefix) > 0; }

private:
    template <typename P> size_t countWhere(P&& predicate) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), predicate));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_; // guarded by mutex_
};

} // namespace ondabar::testing
