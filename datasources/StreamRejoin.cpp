#include "datasources/StreamRejoin.h"

#include <algorithm>
#include <functional>

namespace ondabar {

namespace {

// The smallest p such that bytes[i] == bytes[i + p] wherever both exist (the length of `bytes`
// when it does not repeat itself at all), from the longest border of its prefix function.
size_t smallestPeriod(std::span<const uint8_t> bytes) {
    if (bytes.empty())
        return 0;
    std::vector<size_t> border(bytes.size(), 0);
    for (size_t i = 1; i < bytes.size(); ++i) {
        size_t k = border[i - 1];
        while (k > 0 && bytes[i] != bytes[k])
            k = border[k - 1];
        if (bytes[i] == bytes[k])
            ++k;
        border[i] = k;
    }
    return bytes.size() - border.back();
}

} // namespace

std::span<const uint8_t> rejoinPattern(std::span<const uint8_t> history, size_t tailBytes) {
    if (tailBytes == 0 || history.size() < tailBytes)
        return {};
    const auto tail = history.last(tailBytes);
    const size_t period = smallestPeriod(tail);
    if (2 * period > tailBytes)
        return tail;
    // A run of one repeated pattern: back to where it began, and `tailBytes` before that.
    size_t runStart = history.size() - tailBytes;
    while (runStart > 0 && history[runStart - 1] == history[runStart - 1 + period])
        --runStart;
    if (runStart < tailBytes)
        return {};
    return history.subspan(runStart - tailBytes);
}

RejoinSearch findRejoinPoint(std::span<const uint8_t> pattern, std::span<const uint8_t> fresh,
                             size_t maxEndBytes, bool complete, size_t searchFrom) {
    if (pattern.empty())
        return {RejoinOutcome::kNotFound, 0};
    const size_t end = std::min(fresh.size(), maxEndBytes);
    if (end >= pattern.size() && searchFrom + pattern.size() <= end) {
        const auto first = fresh.begin() + static_cast<std::ptrdiff_t>(searchFrom);
        const auto last = fresh.begin() + static_cast<std::ptrdiff_t>(end);
        const auto found =
            std::search(first, last, std::boyer_moore_horspool_searcher(pattern.begin(), pattern.end()));
        if (found != last)
            return {RejoinOutcome::kFound, static_cast<size_t>(found - fresh.begin()) + pattern.size()};
    }
    if (complete || fresh.size() >= maxEndBytes)
        return {RejoinOutcome::kNotFound, 0};
    return {RejoinOutcome::kNeedMore, 0};
}

void StreamRejoin::handedOn(std::span<const uint8_t> bytes) {
    history_.insert(history_.end(), bytes.begin(), bytes.end());
    // Trimmed to its length once it holds twice that: one move per history's worth of bytes.
    if (history_.size() >= 2 * kHistoryBytes)
        history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kHistoryBytes));
}

void StreamRejoin::forget() {
    history_ = {};
    patternBytes_ = {};
    fresh_ = {};
    heldFrom_ = 0;
    searchedUpTo_ = 0;
    firstFreshMs_.reset();
    searching_ = false;
}

bool StreamRejoin::begin() {
    fresh_ = {};
    heldFrom_ = 0;
    searchedUpTo_ = 0;
    firstFreshMs_.reset();
    const auto pattern = rejoinPattern(history_, kTailBytes);
    patternBytes_.assign(pattern.begin(), pattern.end());
    searching_ = !patternBytes_.empty();
    return searching_;
}

size_t StreamRejoin::room() const {
    return searching_ && fresh_.size() < kSearchBytes ? kSearchBytes - fresh_.size() : 0;
}

void StreamRejoin::collect(std::span<const uint8_t> bytes, uint64_t nowMs) {
    if (!searching_ || bytes.empty())
        return;
    if (!firstFreshMs_)
        firstFreshMs_ = nowMs;
    fresh_.insert(fresh_.end(), bytes.begin(), bytes.end());
}

std::optional<RejoinSearch> StreamRejoin::decide(uint64_t nowMs, bool ended) {
    if (!searching_)
        return std::nullopt;
    const auto deadline = holdDeadlineMs();
    const bool heldLongEnough = deadline && nowMs >= *deadline;
    const auto search =
        findRejoinPoint(patternBytes_, fresh_, kSearchBytes, ended || heldLongEnough, searchedUpTo_);
    if (search.outcome == RejoinOutcome::kFound && search.resumeAt == fresh_.size() && !heldLongEnough) {
        // Nothing after the match yet. A live server's new connection goes on past it (the
        // broadcast moved on while we were away); one that ends there sent the same bytes again,
        // a fixed resource served anew, which plays again from its start.
        if (ended)
            return settle({RejoinOutcome::kNotFound, 0});
        searchedUpTo_ = search.resumeAt - patternBytes_.size();
        return std::nullopt;
    }
    if (search.outcome != RejoinOutcome::kNeedMore)
        return settle(search);
    // Every candidate that could end within the bytes collected has been looked at.
    if (fresh_.size() >= patternBytes_.size())
        searchedUpTo_ = fresh_.size() - patternBytes_.size() + 1;
    return std::nullopt;
}

RejoinSearch StreamRejoin::giveUp() {
    return settle({RejoinOutcome::kNotFound, 0});
}

RejoinSearch StreamRejoin::settle(RejoinSearch search) {
    searching_ = false;
    patternBytes_ = {};
    heldFrom_ = search.outcome == RejoinOutcome::kFound ? search.resumeAt : 0;
    if (heldFrom_ >= fresh_.size()) {
        fresh_ = {};
        heldFrom_ = 0;
    }
    return search;
}

std::optional<uint64_t> StreamRejoin::holdDeadlineMs() const {
    if (!searching_ || !firstFreshMs_)
        return std::nullopt;
    return *firstFreshMs_ + kMaxHoldMs;
}

size_t StreamRejoin::takeHeld(uint8_t* buffer, size_t size) {
    const size_t n = std::min(size, heldBytes());
    std::copy_n(fresh_.begin() + static_cast<std::ptrdiff_t>(heldFrom_), n, buffer);
    heldFrom_ += n;
    if (heldFrom_ == fresh_.size()) {
        fresh_ = {};
        heldFrom_ = 0;
    }
    return n;
}

} // namespace ondabar
