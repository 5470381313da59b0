// Joining a reconnected stream without ranges to the bytes handed on before: the overlap search
// on its own (a table of histories and new connections), the hold of a search that waits for
// bytes, and the HTTP source reconnecting a live stream with in-stream titles.
#include "datasources/RPLHTTPDataSource.h"
#include "datasources/StreamRejoin.h"

#include "tests/datasources/ReadingDelegate.h"
#include "tests/datasources/ScriptedHttpStream.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// `length` bytes of a stream that never repeats itself, from `offset` on.
Bytes music(uint64_t offset, uint64_t length) {
    const std::string text = test::patternBytes(offset, length);
    return Bytes(text.begin(), text.end());
}

// `count` copies of one frame: what an encoder writes for digital silence.
Bytes silence(size_t count) {
    Bytes frame(417, 0x00);
    frame[0] = 0xff;
    frame[1] = 0xfb;
    frame[2] = 0x90;
    frame[3] = 0x64;
    Bytes out;
    for (size_t i = 0; i < count; ++i)
        out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

constexpr size_t kTail = StreamRejoin::kTailBytes;

TEST(RejoinSearch, FindsWhereTheNewBytesContinueTheOldOnes) {
    const Bytes played = music(0, 20000);
    const Bytes playedThenSilence = join({played, silence(30)});
    struct Case {
        const char* name;
        Bytes history;
        Bytes fresh;
        bool complete;
        RejoinOutcome outcome;
        size_t resumeAt;
    };
    const Case cases[] = {
        {"the new bytes begin with the tail", played, music(20000 - kTail, 9000), false,
         RejoinOutcome::kFound, kTail},
        {"the tail in the middle of a burst", played, music(6000, 40000), false, RejoinOutcome::kFound,
         14000},
        {"the tail ends the new bytes", played, music(12000, 8000), false, RejoinOutcome::kFound, 8000},
        {"a gap: more may come", played, music(21000, 9000), false, RejoinOutcome::kNeedMore, 0},
        {"a gap: nothing more comes", played, music(21000, 9000), true, RejoinOutcome::kNotFound, 0},
        {"a gap beyond the search bound", played, music(21000, StreamRejoin::kSearchBytes), false,
         RejoinOutcome::kNotFound, 0},
        {"the overlap is shorter than the tail", played, music(20000 - kTail / 2, 9000), true,
         RejoinOutcome::kNotFound, 0},
        {"a new connection shorter than the tail", played, music(20000 - 2000, 2000), false,
         RejoinOutcome::kNeedMore, 0},
        {"a new connection shorter than the tail that ended", played, music(20000 - 2000, 2000), true,
         RejoinOutcome::kNotFound, 0},
        {"the first of two matches wins", join({played, played}), join({music(19000, 1000), played, played}),
         false, RejoinOutcome::kFound, 21000},
        // The old bytes end in a run of silence: the match is anchored before the run, so it is
        // not taken at the start of the run nor in a later run of silence.
        {"a tail of silence frames", playedThenSilence,
         join({music(12000, 8000), silence(45), music(50000, 9000)}), false, RejoinOutcome::kFound,
         8000 + 30 * 417},
        {"a tail of silence, and silence after other music", playedThenSilence,
         join({music(40000, 8000), silence(45)}), true, RejoinOutcome::kNotFound, 0},
        {"nothing but silence handed on", silence(100), silence(200), true, RejoinOutcome::kNotFound, 0},
        {"too little handed on", music(0, kTail - 1), music(0, 9000), true, RejoinOutcome::kNotFound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pattern = rejoinPattern(c.history, kTail);
        const auto search = findRejoinPoint(pattern, c.fresh, StreamRejoin::kSearchBytes, c.complete);
        EXPECT_EQ(search.outcome, c.outcome);
        EXPECT_EQ(search.resumeAt, c.resumeAt);
    }
}

// The search over bytes that come in pieces finds what one search over all of them finds, and
// hands on exactly what follows the match.
TEST(RejoinSearch, ResumedOverPiecesAndHandsOnWhatFollows) {
    StreamRejoin rejoin;
    EXPECT_FALSE(rejoin.begin()) << "nothing handed on yet";
    rejoin.handedOn(music(0, 30000));
    ASSERT_TRUE(rejoin.begin());
    const Bytes fresh = music(10000, 40000);
    size_t offered = 0;
    std::optional<RejoinSearch> decided;
    for (; offered < fresh.size() && !decided; offered += 999) {
        const size_t n = std::min<size_t>(999, fresh.size() - offered);
        rejoin.collect({fresh.data() + offered, n}, 1000);
        EXPECT_EQ(rejoin.heldBytes(), 0u) << "nothing is handed on while the search runs";
        decided = rejoin.decide(1000, false);
    }
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->outcome, RejoinOutcome::kFound);
    EXPECT_EQ(decided->resumeAt, 20000u);
    EXPECT_FALSE(rejoin.searching());
    Bytes handed(rejoin.heldBytes());
    ASSERT_EQ(rejoin.takeHeld(handed.data(), handed.size()), handed.size());
    EXPECT_EQ(handed, music(30000, offered - 20000));
    EXPECT_EQ(rejoin.heldBytes(), 0u);
}

// A match with nothing after it waits for the next byte: a connection that ends there sent the
// stream's bytes again from its start (a short resource served anew), and they play again.
TEST(RejoinSearch, AMatchAtTheEndOfAConnectionThatEndsIsAStreamThatStartedOver) {
    for (const bool more : {true, false}) {
        SCOPED_TRACE(more);
        StreamRejoin rejoin;
        rejoin.handedOn(music(0, 30000));
        ASSERT_TRUE(rejoin.begin());
        rejoin.collect(music(0, 30000), 1000);
        EXPECT_FALSE(rejoin.decide(1000, false)) << "waits for a byte after the match";
        if (more)
            rejoin.collect(music(30000, 1), 1000);
        const auto decided = rejoin.decide(1000, !more);
        ASSERT_TRUE(decided);
        EXPECT_EQ(decided->outcome, more ? RejoinOutcome::kFound : RejoinOutcome::kNotFound);
        EXPECT_EQ(rejoin.heldBytes(), more ? 1u : 30000u);
    }
}

// New bytes that do not repeat the old ones are held no longer than the hold, then handed on
// whole; before their first byte no hold runs.
TEST(RejoinSearch, ANewConnectionWithoutTheOldBytesIsHeldForTheHoldOnly) {
    StreamRejoin rejoin;
    rejoin.handedOn(music(0, 30000));
    ASSERT_TRUE(rejoin.begin());
    EXPECT_FALSE(rejoin.holdDeadlineMs());
    EXPECT_FALSE(rejoin.decide(5000, false));
    rejoin.collect(music(40000, 3000), 5000);
    EXPECT_EQ(rejoin.holdDeadlineMs(), 5000 + StreamRejoin::kMaxHoldMs);
    EXPECT_FALSE(rejoin.decide(5000 + StreamRejoin::kMaxHoldMs - 1, false));
    const auto decided = rejoin.decide(5000 + StreamRejoin::kMaxHoldMs, false);
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->outcome, RejoinOutcome::kNotFound);
    EXPECT_EQ(rejoin.heldBytes(), 3000u);

    // A reposition forgets what was handed on: the next reconnect has nothing to look for.
    rejoin.forget();
    EXPECT_EQ(rejoin.heldBytes(), 0u);
    EXPECT_FALSE(rejoin.begin());
}

// ---- The HTTP source ----

using testing::ScriptedHttpDataSource;
using testing::ScriptedHttpStream;
using ScriptedRun = testing::SourceRun<ScriptedHttpDataSource>;

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// One ICY block naming `title`, as a server writes it.
std::string titleBlock(const std::string& title) {
    const std::string body = "StreamTitle='" + title + "';";
    std::string out(1, static_cast<char>((body.size() + 15) / 16));
    out += body;
    out.resize(1 + static_cast<size_t>(out[0]) * 16, '\0');
    return out;
}

// A live ICY response (no length) whose body is `audio` with a title block after every
// `interval` audio bytes, the n-th naming titles[n - 1] (or an empty block past them).
ScriptedHttpStream::Script liveScript(const Bytes& audio, size_t interval,
                                      const std::vector<std::string>& titles,
                                      ScriptedHttpStream::Script::Ending ending) {
    ScriptedHttpStream::Script script;
    script.response = HttpResponse{200, {{"icy-name", "Test FM"}, {"icy-metaint", std::to_string(interval)}}};
    for (size_t at = 0, n = 0; at < audio.size(); at += interval, ++n) {
        script.body += text(Bytes(audio.begin() + static_cast<long>(at),
                                  audio.begin() + static_cast<long>(std::min(at + interval, audio.size()))));
        if (at + interval <= audio.size())
            script.body += n < titles.size() ? titleBlock(titles[n]) : std::string(1, '\0');
    }
    script.ending = ending;
    return script;
}

// A reconnected live stream goes on byte for byte where it was, and the titles of the new
// connection are placed at the bytes that carry them in the broadcast, whether their blocks
// came while the search ran or after it.
TEST(LiveStreamRejoin, AReconnectDropsTheBurstThatRepeatsWhatWasHandedOn) {
    constexpr size_t kInterval = 8192;
    auto source = std::make_shared<ScriptedHttpDataSource>(std::string("http://radio.invalid/live"));
    source->addScript(
        liveScript(music(0, 40000), kInterval, {"A"}, ScriptedHttpStream::Script::Ending::kNone));
    // The new connection starts one interval back in the broadcast; its first 12000 bytes come at
    // once, the rest later.
    constexpr int64_t kJoin = 40000 - static_cast<int64_t>(kInterval);
    auto rejoined =
        liveScript(music(kJoin, 30000), kInterval, {"B", "C"}, ScriptedHttpStream::Script::Ending::kNone);
    const size_t firstPart = 12000 + titleBlock("B").size();
    const std::string later = rejoined.body.substr(firstPart);
    rejoined.body.resize(firstPart);
    source->addScript(rejoined);
    ScriptedRun run(source);
    run.seek(0);
    ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() == 40000; }));
    EXPECT_TRUE(run.onLoop([&] { return run.source().isLiveStream(); }));
    run.onLoop([&] { run.source().reconnect(); });
    ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() == 40000 + 12000 - kInterval; }));
    run.onLoop([&] { run.source().lastStream()->feed(later); });
    ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() >= kJoin + 30000; }));
    EXPECT_TRUE(run.bytes() == text(music(0, kJoin + 30000)));
    EXPECT_EQ(run.onLoop([&] { return run.source().position(); }), kJoin + 30000);
    const auto metadata = run.onLoop([&] { return run.delegate.metadata; });
    ASSERT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata[0].title, "A");
    EXPECT_EQ(metadata[0].position, 0);
    // The new connection's first block names what has played since the reconnect; its second
    // sat before broadcast byte kJoin + 2 intervals (one interval after the rejoin).
    EXPECT_EQ(metadata[1].title, "B");
    EXPECT_EQ(metadata[1].position, 40000);
    EXPECT_EQ(metadata[2].title, "C");
    EXPECT_EQ(metadata[2].position, kJoin + 2 * static_cast<int64_t>(kInterval));
}

// A new connection that does not repeat the old bytes (the server sends no burst, or one that
// does not reach back): its bytes are handed on as they come, after the hold or at its end.
TEST(LiveStreamRejoin, NewBytesThatDoNotRepeatTheOldOnesFollowOn) {
    for (const auto ending :
         {ScriptedHttpStream::Script::Ending::kNone, ScriptedHttpStream::Script::Ending::kEnd}) {
        SCOPED_TRACE(static_cast<int>(ending));
        auto source = std::make_shared<ScriptedHttpDataSource>(std::string("http://radio.invalid/live"));
        source->addScript(liveScript(music(0, 40000), 16000, {}, ScriptedHttpStream::Script::Ending::kNone));
        source->addScript(liveScript(music(50000, 20000), 16000, {}, ending));
        ScriptedRun run(source);
        run.seek(0);
        ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() == 40000; }));
        run.onLoop([&] { run.source().reconnect(); });
        ASSERT_TRUE(run.thread.waitFor([&] { return run.delegate.bytes.size() >= 60000; }));
        EXPECT_TRUE(run.bytes() == text(music(0, 40000)) + text(music(50000, 20000)));
        if (ending == ScriptedHttpStream::Script::Ending::kEnd) {
            EXPECT_TRUE(run.thread.waitFor([&] { return run.delegate.eofs == 1; }));
            EXPECT_EQ(run.onLoop([&] { return run.delegate.bytesAtEof; }), 60000u)
                << "the end comes after the bytes";
        }
    }
}

} // namespace
} // namespace ondabar
