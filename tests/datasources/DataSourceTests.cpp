/*
 * Pins down the answers of the plain data source base and the behaviour of a wrapper around
 * another source. A scripted inner source returns fixed values, records what it was asked to do
 * and raises events on request. Calls travel from the wrapper down to the inner source, while
 * events travel up through the wrapper, which is the inner source's delegate, to the wrapper's own
 * delegate. The tests therefore look at both ends: the fields of the inner source and the events
 * the receiver recorded.
 */
#include "datasources/RPLDataSource.h"
#include "datasources/RPLDataSourceWrapper.h"
#include "platform/RunLoop.h"
#include "tests/datasources/RecordingDelegate.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

// An inner source with fixed answers that raises events on request.
class ScriptedSource : public RPLDataSource {
public:
    int64_t length() const override { return 1000; }
    int64_t position() const override { return 250; }
    // Writes one byte whatever the size, so the caller must pass room for at least one; the
    // recorded size shows that the request arrived unchanged.
    int32_t readIntoBuffer(uint8_t* buffer, int32_t size) override {
        lastReadSize = size;
        buffer[0] = 7;
        return 1;
    }
    void seekToOffset(int64_t offset) override { lastSeek = offset; }
    // The assignment is also the return value, so registering reports true.
    bool registerForEvents(const std::shared_ptr<RunLoop>&) override { return registered = true; }
    void unregisterForEvents() override { registered = false; }
    void close() override { closed = true; }
    bool hasBytesAvailable() override { return true; }
    uint32_t audioFileTypeHint() const override { return 0x4D504733; }
    // Differs from the base's true, which lets a test tell a forwarded answer from the wrapper's
    // own.
    bool supportsSeek() const override { return false; }

    void setPlaybackBufferProbe(RPLPlaybackBufferProbe given) override { probe = std::move(given); }
    // The event names this inner source as its sender; a wrapper has to put itself in that place
    // when it passes the event on.
    void raiseData() { raiseDataAvailable(this); }
    void raiseError() { raiseErrorOccured(this); }
    void raiseEnd() { raiseEof(this); }

    int32_t lastReadSize = 0;
    // Starts at -1 so that even a seek to 0 would show as a call.
    int64_t lastSeek = -1;
    bool registered = false;
    bool closed = false;
    RPLPlaybackBufferProbe probe;
};

// The base has no bytes: a read gives -1 rather than 0, and registering is refused, while seeking
// still counts as supported.
TEST(RPLDataSource, BaseAnswers) {
    auto source = std::make_shared<RPLDataSource>();
    uint8_t byte = 0;
    EXPECT_EQ(source->readIntoBuffer(&byte, 1), -1);
    EXPECT_FALSE(source->hasBytesAvailable());
    EXPECT_EQ(source->length(), 0);
    EXPECT_EQ(source->position(), 0);
    EXPECT_EQ(source->audioFileTypeHint(), 0u);
    EXPECT_TRUE(source->supportsSeek());
    EXPECT_FALSE(source->registerForEvents(std::make_shared<RunLoop>()));
    source->seekToOffset(10);
    source->unregisterForEvents();
    source->close();
    EXPECT_EQ(source->position(), 0) << "seek, unregister and close have no effect";
    EXPECT_EQ(source->delegate(), nullptr);
}

TEST(RPLDataSourceWrapper, ForwardsQueriesExceptSupportsSeek) {
    auto inner = std::make_shared<ScriptedSource>();
    auto wrapper = std::make_shared<RPLDataSourceWrapper>(inner);
    EXPECT_EQ(inner->delegate(), wrapper.get()) << "the wrapper is the inner source's receiver";
    EXPECT_EQ(wrapper->length(), 1000);
    EXPECT_EQ(wrapper->position(), 250);
    EXPECT_EQ(wrapper->audioFileTypeHint(), 0x4D504733u);
    EXPECT_TRUE(wrapper->hasBytesAvailable());
    EXPECT_TRUE(wrapper->supportsSeek()) << "not forwarded";
    uint8_t buffer[4] = {};
    EXPECT_EQ(wrapper->readIntoBuffer(buffer, 4), 1);
    EXPECT_EQ(inner->lastReadSize, 4);
    EXPECT_EQ(buffer[0], 7);
    wrapper->seekToOffset(42);
    EXPECT_EQ(inner->lastSeek, 42);
    EXPECT_TRUE(wrapper->registerForEvents(std::make_shared<RunLoop>()));
    EXPECT_TRUE(inner->registered);
    wrapper->unregisterForEvents();
    EXPECT_FALSE(inner->registered);
    wrapper->close();
    EXPECT_TRUE(inner->closed);
}

// A wrapper that changes its inner source (a playlist moving to its next entry) hands the
// player's buffer probe on, so the source that plays can act on a stall early.
TEST(RPLDataSourceWrapper, HandsTheBufferProbeToEveryInnerSource) {
    auto first = std::make_shared<ScriptedSource>();
    auto wrapper = std::make_shared<RPLDataSourceWrapper>(first);
    // The probe is set once, while the first source is inside; the second source must receive it
    // from the wrapper without another call.
    wrapper->setPlaybackBufferProbe([] {
        return std::optional<RPLPlaybackBufferLevel>(RPLPlaybackBufferLevel{2.0, 7.5});
    });
    ASSERT_TRUE(first->probe);
    auto second = std::make_shared<ScriptedSource>();
    wrapper->setInnerDataSource(second);
    ASSERT_TRUE(second->probe);
    // Calling the probe, not just testing that it is set, shows that the same function was handed
    // on: it yields the 2.0 given above.
    const auto level = second->probe();
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->bufferedSeconds, 2.0);
}

TEST(RPLDataSourceWrapper, RelaysEventsAsItselfAndNoneAfterItIsGone) {
    auto inner = std::make_shared<ScriptedSource>();
    testing::RecordingDelegate receiver;
    {
        auto wrapper = std::make_shared<RPLDataSourceWrapper>(inner);
        inner->raiseData(); // no delegate on the wrapper yet: no effect
        wrapper->setDelegate(&receiver);
        inner->raiseData();
        inner->raiseError();
        inner->raiseEnd();
        const auto events = receiver.events();
        // Three and not four, because the event raised before the delegate was set is dropped and
        // not kept for later.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(receiver.kinds(), (std::vector<std::string>{"data", "error", "eof"}));
        for (const auto& e : events)
            EXPECT_EQ(e.source, wrapper.get());
        // A new inner source changes no delegate.
        auto other = std::make_shared<ScriptedSource>();
        wrapper->setInnerDataSource(other);
        EXPECT_EQ(other->delegate(), nullptr);
        // The first source goes back in, so it is the one the wrapper holds when the scope ends
        // and its delegate is checked.
        wrapper->setInnerDataSource(inner);
    }
    EXPECT_EQ(inner->delegate(), nullptr);
    // Cleared so that the final check sees just what is raised after the wrapper has gone.
    receiver.clear();
    inner->raiseData();
    EXPECT_TRUE(receiver.events().empty());
}

} // namespace
} // namespace ondabar
