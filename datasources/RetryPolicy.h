#pragma once

// When the network sources try again, and when they stop trying: the one place for the delays,
// caps, attempt limits and watchdog periods of the auto-recovering HTTP source and the HLS fetches.

#include "datasources/RPLDataSource.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace ondabar {

// A ladder of retry delays (see RetryPolicy).
struct RetrySchedule {
    int32_t firstDelayMs = 0;        // the first retry of a fresh start
    int32_t delayAfterDataMs = 1000; // the first retry once data has flowed
    int32_t stepMs = 1000;           // added per retry, unless doubling
    bool doubling = false;           // each delay twice the one before instead
    int32_t maxDelayMs = 5000;
    int32_t maxAttempts = 0; // attempts in all, the first one included; 0: no limit
    // After this many retries in a row (0: never) the delays grow on to `slowMaxDelayMs`.
    int32_t slowDownAfterAttempts = 0;
    int32_t slowMaxDelayMs = 0;
};

// The delays of successive retries after failed attempts, as a value: each `nextDelayMs` hands out
// the delay of the retry being scheduled and moves on the ladder (a fixed step up, or doubling, to
// a cap); data arriving starts the ladder again from its after-data delay. A limited schedule is
// exhausted once `maxAttempts` attempts (the first one and its retries) have been made. Waiting
// for the network is not an attempt: a source notes it here and retries when the network returns.
class RetryPolicy {
public:
    using Schedule = RetrySchedule;

    // The reconnect ladder of streams and HLS fetches: 0, 1, 2, 3, 4, 5, 5... s; 1, 2, ... s after
    // data has flowed; no limit.
    static constexpr Schedule kReconnect{};
    // A live stream that has played: every second without it is a second of silence, so it is
    // tried again after half a second, then every second (one request a second at most); after
    // 30 retries in a row the delays grow to 5 s as for any stream.
    static constexpr Schedule kLiveReconnect{0, 500, 500, false, 1000, 0, 30, 5000};
    // A live HLS segment: the reconnect ladder, three attempts at most; a segment that cannot
    // be had is skipped.
    static constexpr Schedule kLiveSegment{0, 1000, 1000, false, 5000, 3};
    // An HLS playlist: never retried at once (a playlist that fails at once would be asked for
    // twice in a moment), then the reconnect ladder. A reload is tried once (`maxAttempts` 1):
    // its source spaces out the next loads on `liveReload`.
    static constexpr Schedule playlist(bool reload) {
        return Schedule{1000, 1000, 1000, false, 5000, reload ? 1 : 0};
    }
    // Loading a live HLS playlist again after failed reloads: from half a target duration,
    // doubling, at most 15 s.
    static constexpr Schedule liveReload(int32_t halfTargetDurationMs) {
        const int32_t first = std::clamp(halfTargetDurationMs, 50, 15000);
        return Schedule{first, first, 0, true, 15000, 0};
    }
    // The delay of retry number `retry` (1 for the first) of a fresh start on `schedule`.
    static int32_t delayOfRetry(Schedule schedule, int32_t retry) {
        RetryPolicy policy(schedule);
        int32_t delay = policy.nextDelayMs();
        for (int32_t i = 1; i < retry && i < 64; ++i)
            delay = policy.nextDelayMs();
        return delay;
    }

    // How long a stream may want bytes and get none before a reconnect, how often that is looked
    // at, and (with the reader's buffer running low) how much sooner a stall is acted on.
    static constexpr int32_t kWatchdogPeriodSeconds = 8;
    static constexpr int32_t kInactivePeriodSeconds = 15;
    static constexpr int32_t kLowBufferStallMs = 3000;
    static constexpr int32_t kLowBufferCheckPeriodMs = 500;
    // Retries while the network seems down also run this often, in case no change is noticed.
    static constexpr int32_t kNetworkBackstopMs = 5000;
    // How long an HLS fetch may get no byte before its attempt counts as failed: twice the
    // playlist's target duration, within 3 to 15 s.
    static constexpr int32_t hlsStallTimeoutMs(double targetDurationSeconds) {
        return static_cast<int32_t>(std::clamp(targetDurationSeconds * 2, 3.0, 15.0) * 1000);
    }

    constexpr explicit RetryPolicy(Schedule schedule = kReconnect)
        : schedule_(schedule)
        , delayMs_(schedule.firstDelayMs) {}

    // The delay of the retry being scheduled now; the next one waits longer.
    int32_t nextDelayMs() {
        const int32_t delay = delayMs_;
        ++attempts_;
        const bool slowing =
            schedule_.slowDownAfterAttempts > 0 && attempts_ >= schedule_.slowDownAfterAttempts;
        const int32_t cap =
            slowing ? std::max(schedule_.slowMaxDelayMs, schedule_.maxDelayMs) : schedule_.maxDelayMs;
        const int32_t step = slowing && schedule_.stepMs == 0 ? 1000 : schedule_.stepMs;
        const int32_t grown = schedule_.doubling ? delay * 2 : delay + step;
        delayMs_ = std::min(std::max(grown, delay), cap);
        return delay;
    }
    // Goes on with `schedule` from where the ladder stands (a stream showed itself live).
    void setSchedule(Schedule schedule) {
        schedule_ = schedule;
        delayMs_ = std::min(delayMs_, std::max(schedule.delayAfterDataMs, schedule.firstDelayMs));
    }
    // The delay the next `nextDelayMs` hands out.
    int32_t upcomingDelayMs() const { return delayMs_; }
    // Data flowed: the next failure is a fresh one.
    void dataArrived() {
        delayMs_ = schedule_.delayAfterDataMs;
        attempts_ = 0;
    }
    // Retries handed out since the start or the last data.
    int32_t attempts() const { return attempts_; }
    // The attempts made so far are all the schedule allows (the first attempt counts too).
    bool exhausted() const { return schedule_.maxAttempts > 0 && attempts_ + 1 >= schedule_.maxAttempts; }

    bool waitingForNetwork() const { return waitingForNetwork_; }
    void setWaitingForNetwork(bool waiting) { waitingForNetwork_ = waiting; }

    // Whether a failure ends what is read rather than being retried: a refusal always; a final
    // error (the resource is not there, or not for us) while the resource has delivered nothing
    // yet. Everything else (network faults, server errors, a final error after audio has played,
    // a failure that does not say what it is) is retried.
    static bool endsTheItem(const std::optional<RPLDataSourceError>& error, bool hasDelivered) {
        if (!error)
            return false;
        return error->kind == RPLDataSourceErrorKind::Refused ||
               (error->kind == RPLDataSourceErrorKind::Final && !hasDelivered);
    }

private:
    Schedule schedule_;
    int32_t delayMs_;
    int32_t attempts_ = 0;
    bool waitingForNetwork_ = false;
};

} // namespace ondabar
