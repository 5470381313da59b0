#include "engine/StreamTitles.h"

#include <utility>

namespace ondabar {

void StreamTitleMarks::add(int64_t frame, std::string title) {
    const std::string& previous = marks_.empty() ? lastTaken_ : marks_.back().title;
    if (title == previous)
        return;
    if (!marks_.empty() && (frame - marks_.back().frame < kCoalesceFrames || marks_.size() >= kCapacity)) {
        marks_.back().title = std::move(title);
        // Replacing the last title may have made it equal to the one before it.
        if (marks_.size() >= 2 ? marks_.back().title == marks_[marks_.size() - 2].title
                               : marks_.back().title == lastTaken_)
            marks_.pop_back();
        return;
    }
    marks_.push_back({frame, std::move(title)});
}

std::optional<StreamTitleMark> StreamTitleMarks::takeDue(int64_t playedFrames) {
    std::optional<StreamTitleMark> due;
    while (!marks_.empty() && marks_.front().frame < playedFrames) {
        due = std::move(marks_.front());
        marks_.pop_front();
    }
    if (due)
        lastTaken_ = due->title;
    return due;
}

std::optional<uint64_t> StreamTitleMailbox::offer(StreamTitleAnnouncement announcement, uint64_t nowMs) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(announcement);
    if (deliveryScheduled_)
        return std::nullopt;
    deliveryScheduled_ = true;
    if (!lastDeliveryMs_ || nowMs >= *lastDeliveryMs_ + kMinimumIntervalMs)
        return 0;
    return *lastDeliveryMs_ + kMinimumIntervalMs - nowMs;
}

std::optional<StreamTitleAnnouncement> StreamTitleMailbox::take(uint64_t nowMs) {
    std::lock_guard lock(mutex_);
    deliveryScheduled_ = false;
    if (!waiting_)
        return std::nullopt;
    lastDeliveryMs_ = nowMs;
    return std::exchange(waiting_, std::nullopt);
}

void StreamTitleMailbox::clear() {
    std::lock_guard lock(mutex_);
    waiting_.reset();
}

} // namespace ondabar
