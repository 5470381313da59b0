// Which segment comes next: the live edge, sliding windows across reloads (nothing repeated or
// skipped), falling behind, stale copies, restarted numbering, and finite playlists by time.

#include "datasources/hls/HlsTimeline.h"

#include <gtest/gtest.h>

namespace ondabar::hls {
namespace {

// A live playlist of `count` segments of `seconds` each from sequence `first`.
MediaPlaylist window(int64_t first, size_t count, double seconds = 2.0, bool end = false) {
    MediaPlaylist p;
    p.targetDurationSeconds = seconds;
    p.mediaSequence = first;
    p.endList = end;
    for (size_t i = 0; i < count; ++i) {
        Segment s;
        s.sequence = first + static_cast<int64_t>(i);
        s.durationSeconds = seconds;
        s.uri = "s" + std::to_string(s.sequence) + ".ts";
        p.segments.push_back(s);
    }
    return p;
}

std::vector<int64_t> takeAll(HlsTimeline& t) {
    std::vector<int64_t> taken;
    while (const Segment* s = t.next()) {
        taken.push_back(s->sequence);
        t.advance();
    }
    return taken;
}

TEST(HlsTimeline, LiveStartsThreeTargetDurationsFromTheEnd) {
    struct Case {
        size_t count;
        double seconds;
        int64_t expectedStart;
    };
    for (const Case& c : {Case{5, 2.0, 12}, Case{10, 2.0, 17}, Case{2, 2.0, 10}, Case{6, 1.5, 12}}) {
        HlsTimeline t;
        auto p = window(10, c.count, c.seconds);
        p.targetDurationSeconds = 2.0;
        EXPECT_EQ(t.update(p), HlsTimeline::Change::First);
        EXPECT_EQ(t.nextSequence(), c.expectedStart) << c.count << " x " << c.seconds;
        EXPECT_FALSE(t.isFinite());
        EXPECT_EQ(t.durationSeconds(), 0.0);
    }
}

TEST(HlsTimeline, TenSlidingReloadsNeitherRepeatNorSkip) {
    HlsTimeline t;
    t.update(window(100, 5));
    std::vector<int64_t> taken = takeAll(t);
    int64_t first = 100;
    for (int reload = 0; reload < 10; ++reload) {
        // Each reload: one or two new segments, the oldest ones dropped; sometimes nothing new.
        const int64_t grow = reload % 3 == 2 ? 0 : 1 + reload % 2;
        first += grow;
        const auto change = t.update(window(first, 5));
        EXPECT_EQ(change, grow ? HlsTimeline::Change::Grown : HlsTimeline::Change::Unchanged);
        const auto more = takeAll(t);
        taken.insert(taken.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(taken.empty());
    for (size_t i = 1; i < taken.size(); ++i)
        EXPECT_EQ(taken[i], taken[i - 1] + 1) << "at " << i;
    EXPECT_EQ(taken.front(), 102);
    EXPECT_EQ(taken.back(), first + 4);
}

TEST(HlsTimeline, FallingBehindTheWindowGoesOnAtItsStart) {
    HlsTimeline t;
    t.update(window(0, 5)); // next: 2
    EXPECT_EQ(t.update(window(9, 5)), HlsTimeline::Change::FellBehind);
    EXPECT_EQ(t.skippedByLastUpdate(), 7);
    EXPECT_EQ(t.nextSequence(), 9);
}

TEST(HlsTimeline, AStaleCopyChangesNothingAndARestartGoesToTheNewLiveEdge) {
    HlsTimeline t;
    t.update(window(50, 5));
    takeAll(t);                                                         // next: 55
    EXPECT_EQ(t.update(window(48, 5)), HlsTimeline::Change::Unchanged); // a cache a little behind
    EXPECT_EQ(t.nextSequence(), 55);
    EXPECT_EQ(t.update(window(0, 5)), HlsTimeline::Change::Restarted); // numbering began again
    EXPECT_EQ(t.nextSequence(), 2);
}

TEST(HlsTimeline, FinitePlaylistsStartAtTheBeginningAndPositionByTime) {
    HlsTimeline t;
    t.update(window(7, 4, 2.5, true));
    EXPECT_TRUE(t.isFinite());
    EXPECT_DOUBLE_EQ(t.durationSeconds(), 10.0);
    EXPECT_EQ(t.nextSequence(), 7);
    EXPECT_DOUBLE_EQ(t.positionAt(5.1), 5.0);
    EXPECT_EQ(t.nextSequence(), 9);
    EXPECT_DOUBLE_EQ(t.positionAt(0), 0.0);
    EXPECT_EQ(t.nextSequence(), 7);
    EXPECT_DOUBLE_EQ(t.positionAt(99), 7.5); // past the end: the last segment
    EXPECT_EQ(takeAll(t), std::vector<int64_t>{10});
    EXPECT_TRUE(t.atEnd());
    t.rewind();
    EXPECT_EQ(t.nextSequence(), 7);
}

TEST(HlsTimeline, ALiveStreamThatEndsBecomesFinite) {
    HlsTimeline t;
    t.update(window(0, 5));
    takeAll(t);
    EXPECT_EQ(t.update(window(1, 5, 2.0, true)), HlsTimeline::Change::Grown);
    EXPECT_EQ(takeAll(t), std::vector<int64_t>{5});
    EXPECT_TRUE(t.atEnd());
}

TEST(HlsTimeline, ReloadsArePacedByATargetDurationOfAtLeastASecond) {
    struct Case {
        double announcedTarget; // < 0: no playlist yet
        double changed, unchanged, afterOneFailure, afterFourFailures, afterManyFailures;
    };
    const Case cases[] = {
        {-1, 1, 0.5, 0.5, 4, 15},
        {0, 1, 0.5, 0.5, 4, 15},
        {0.2, 1, 0.5, 0.5, 4, 15},
        {6, 6, 3, 3, 15, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announcedTarget);
        HlsTimeline t;
        if (c.announcedTarget >= 0)
            t.update(window(0, 5, c.announcedTarget));
        EXPECT_DOUBLE_EQ(t.reloadIntervalSeconds(HlsTimeline::Change::Grown), c.changed);
        EXPECT_DOUBLE_EQ(t.reloadIntervalSeconds(HlsTimeline::Change::First), c.changed);
        EXPECT_DOUBLE_EQ(t.reloadIntervalSeconds(HlsTimeline::Change::Unchanged), c.unchanged);
        EXPECT_DOUBLE_EQ(t.reloadRetrySeconds(1), c.afterOneFailure);
        EXPECT_DOUBLE_EQ(t.reloadRetrySeconds(4), c.afterFourFailures);
        EXPECT_DOUBLE_EQ(t.reloadRetrySeconds(1000), c.afterManyFailures);
    }
}

} // namespace
} // namespace ondabar::hls
