// The retry schedules and the decision what ends an item, as values.
#include "datasources/RetryPolicy.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondabar {
namespace {

std::vector<int32_t> delays(RetryPolicy& policy, int count) {
    std::vector<int32_t> out;
    for (int i = 0; i < count; ++i)
        out.push_back(policy.nextDelayMs());
    return out;
}

TEST(RetryPolicy, SchedulesGrowToTheirCapAndStartOverAfterData) {
    RetryPolicy reconnect;
    EXPECT_EQ(delays(reconnect, 7), (std::vector<int32_t>{0, 1000, 2000, 3000, 4000, 5000, 5000}));
    EXPECT_EQ(reconnect.attempts(), 7);
    reconnect.dataArrived();
    EXPECT_EQ(reconnect.attempts(), 0);
    EXPECT_EQ(delays(reconnect, 3), (std::vector<int32_t>{1000, 2000, 3000}));

    RetryPolicy live;
    live.dataArrived();
    live.setSchedule(RetryPolicy::kLiveReconnect);
    const auto quick = delays(live, 30);
    EXPECT_EQ(quick.front(), 500);
    EXPECT_TRUE(std::all_of(quick.begin() + 1, quick.end(), [](int32_t d) { return d == 1000; }));
    EXPECT_EQ(delays(live, 6), (std::vector<int32_t>{1500, 2000, 2500, 3000, 3500, 4000}));

    RetryPolicy reload(RetryPolicy::liveReload(2000));
    EXPECT_EQ(delays(reload, 5), (std::vector<int32_t>{2000, 4000, 8000, 15000, 15000}));
    EXPECT_EQ(RetryPolicy::delayOfRetry(RetryPolicy::liveReload(2000), 3), 8000);
    EXPECT_EQ(RetryPolicy::delayOfRetry(RetryPolicy::liveReload(30000), 1), 15000) << "capped from the first";

    RetryPolicy segment(RetryPolicy::kLiveSegment); // three attempts: the first and two retries
    delays(segment, 1);
    EXPECT_FALSE(segment.exhausted());
    delays(segment, 1);
    EXPECT_TRUE(segment.exhausted());
    EXPECT_TRUE(RetryPolicy(RetryPolicy::playlist(true)).exhausted()) << "a reload is tried once";

    // An HLS fetch stalls after twice the target duration, within 3 to 15 s.
    EXPECT_EQ(RetryPolicy::hlsStallTimeoutMs(0.5), 3000);
    EXPECT_EQ(RetryPolicy::hlsStallTimeoutMs(4), 8000);
    EXPECT_EQ(RetryPolicy::hlsStallTimeoutMs(10), 15000);
}

TEST(RetryPolicy, RefusalsAlwaysAndFinalErrorsBeforeAnyDataEndTheItem) {
    using Kind = RPLDataSourceErrorKind;
    struct Case {
        std::optional<RPLDataSourceError> error;
        bool hasDelivered;
        bool ends;
    };
    const Case cases[] = {
        {std::nullopt, false, false},
        {RPLDataSourceError{Kind::Transient, "connection refused"}, false, false},
        {RPLDataSourceError{Kind::Final, "HTTP 404 Not Found"}, false, true},
        {RPLDataSourceError{Kind::Final, "HTTP 404 Not Found"}, true, false},
        {RPLDataSourceError{Kind::Refused, "redirect loop"}, false, true},
        {RPLDataSourceError{Kind::Refused, "redirect loop"}, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RetryPolicy::endsTheItem(c.error, c.hasDelivered), c.ends)
            << (c.error ? c.error->reason : "no record") << (c.hasDelivered ? " after data" : "");
}

} // namespace
} // namespace ondabar
