// The judgement of whether a source delivers only in real time, step by step on a made-up clock.
#include "engine/RealTimeSourceJudge.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

constexpr int64_t kSecond = 44100; // frames

struct Step {
    uint64_t nowMs;
    int64_t framesQueued;
    uint64_t bufferFullMs;
    bool rebuffering;
    bool live;
    bool expected;
};

TEST(RealTimeSourceJudge, JudgesByLivenessFillingAndTheRateAfterAnUnderrun) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a live stream at once", {{100, 1000, 0, false, true, true}}},
        {"a file that fills the buffer stays fast",
         {{1000, 10 * kSecond, 900, false, false, false}, {20000, 30 * kSecond, 19000, false, false, false}}},
        {"ten seconds without filling the buffer",
         {{5000, 5 * kSecond, 0, false, false, false}, {10000, 10 * kSecond, 0, false, false, true}}},
        // After an underrun: a burst of 4 s comes back at once, then audio at its own pace.
        {"a burst, then real time",
         {{20000, 50 * kSecond, 15000, true, false, false},
          {20100, 54 * kSecond, 15000, true, false, false},
          {20400, 54 * kSecond + kSecond / 3, 15000, true, false, false},
          {20700, 54 * kSecond + 2 * kSecond / 3, 15000, true, false, true}}},
        {"a fast refill",
         {{20000, 50 * kSecond, 15000, true, false, false},
          {20300, 51 * kSecond, 15000, true, false, false},
          {20600, 53 * kSecond, 15000, true, false, false}}},
        {"the judgement of a rebuffering ends with it",
         {{20000, 50 * kSecond, 15000, true, false, false},
          {20300, 50 * kSecond + kSecond / 4, 15000, true, false, true},
          {20400, 51 * kSecond, 15000, false, false, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealTimeSourceJudge judge;
        judge.reset(0);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(judge.update(s.nowMs, s.framesQueued, s.bufferFullMs, s.rebuffering, s.live),
                      s.expected)
                << "step " << i;
        }
    }
}

} // namespace
} // namespace ondabar
