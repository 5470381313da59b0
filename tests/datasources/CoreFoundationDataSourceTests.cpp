/*
 * Checks a stream-backed data source through the states it can take: bare, given a run loop, given
 * a stream, unregistered and closed. A small subclass exposes the installing of a stream and
 * counts data and end events before passing them to the base, so delivery shows even without a
 * delegate. One test feeds event codes straight to the dispatcher; another runs file streams on a
 * separate loop thread. In that one, registration, opening and teardown happen inside calls run on
 * the loop thread, while the test thread waits for the outcome.
 */
#include "datasources/RPLCoreFoundationDataSource.h"
#include "platform/FileReadStream.h"
#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"
#include "tests/datasources/RecordingDelegate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ondabar {
namespace {

// Gives the tests a way to install a stream, as the concrete sources do.
class StreamSource : public RPLCoreFoundationDataSource {
public:
    using RPLCoreFoundationDataSource::setStream;
    // Counts data and end events; an error event passes through neither override and leaves it
    // unchanged.
    int handlerCalls = 0;
    void dataAvailable() override {
        ++handlerCalls;
        RPLCoreFoundationDataSource::dataAvailable();
    }
    void eof() override {
        ++handlerCalls;
        RPLCoreFoundationDataSource::eof();
    }
};

// The process id in the name keeps test processes running side by side off each other's files. The
// stream is closed when the function returns, so the caller finds the full size on disk, and the
// caller removes the file.
std::string writeTempFile(const std::string& name, size_t size) {
    const auto path = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::ofstream out(path, std::ios::binary);
    // The pattern starts 3, 10, 17 and wraps when narrowed to a char.
    for (size_t i = 0; i < size; ++i)
        out.put(static_cast<char>(i * 7 + 3));
    return path;
}

TEST(RPLCoreFoundationDataSource, FourStatesOfStreamAndRunLoop) {
    auto source = std::make_shared<StreamSource>();
    auto loop = std::make_shared<RunLoop>();
    // idle
    EXPECT_FALSE(source->hasBytesAvailable());
    EXPECT_EQ(source->status(), StreamStatus::NotOpen);
    EXPECT_FALSE(source->reregisterForEvents());
    // registered, no stream
    EXPECT_TRUE(source->registerForEvents(loop));
    EXPECT_EQ(source->eventsRunLoop(), loop);
    EXPECT_FALSE(source->reregisterForEvents()) << "no stream yet";
    source->unregisterForEvents();
    EXPECT_EQ(source->eventsRunLoop(), loop) << "without a stream unregistering changes nothing";
    source->close();
    EXPECT_EQ(source->eventsRunLoop(), loop) << "without a stream closing changes nothing";
    // attached
    const std::string path = writeTempFile("cfsource", 16);
    auto stream = FileReadStream::create(path);
    source->setStream(stream);
    // The loop given before the stream existed was remembered, so no second registerForEvents is
    // needed.
    EXPECT_TRUE(source->reregisterForEvents());
    // Opened while still registered, so an event may already be waiting when the source
    // unregisters below.
    ASSERT_TRUE(stream->open());
    EXPECT_EQ(source->status(), StreamStatus::Open);
    // stream, unregistered
    source->unregisterForEvents();
    EXPECT_EQ(source->eventsRunLoop(), nullptr);
    // With a zero timeout the drain ends as soon as nothing is ready.
    while (loop->runOnce(std::chrono::milliseconds(0)) == RunLoop::RunResult::Handled) {
    }
    EXPECT_EQ(source->handlerCalls, 0) << "an unregistered stream delivers nothing";
    // attached again, then closed: both cleared
    source->registerForEvents(loop);
    source->close();
    EXPECT_EQ(source->eventsRunLoop(), nullptr);
    EXPECT_EQ(source->status(), StreamStatus::NotOpen);
    std::filesystem::remove(path);
}

TEST(RPLCoreFoundationDataSource, DispatchesTheFourEventKindsOnly) {
    auto source = std::make_shared<StreamSource>();
    testing::RecordingDelegate receiver;
    source->setDelegate(&receiver);
    // Codes without a handler, and the open event, must reach neither the overrides nor the
    // delegate.
    source->dispatchStreamEvent(4);
    source->dispatchStreamEvent(32);
    source->dispatchStreamEvent(kStreamEventOpenCompleted);
    EXPECT_EQ(source->handlerCalls, 0);
    EXPECT_TRUE(receiver.events().empty());
    source->dispatchStreamEvent(kStreamEventHasBytesAvailable);
    source->dispatchStreamEvent(kStreamEventEndEncountered);
    source->dispatchStreamEvent(kStreamEventErrorOccurred);
    EXPECT_EQ(receiver.kinds(), (std::vector<std::string>{"data", "eof", "error"}));
    EXPECT_TRUE(source->isInErrorState());
    source->close();
    EXPECT_TRUE(source->isInErrorState()) << "the error flag survives a close";
}

TEST(RPLCoreFoundationDataSource, StreamEventsArriveOnTheRegisteredLoopThreadAndNeverAfterDestruction) {
    testing::LoopThread thread;
    const std::string path = writeTempFile("cfthread", 64);
    std::atomic<bool> onLoopThread{true};
    // Records the thread check in an atomic flag, which the test thread reads once at the end.
    struct ThreadCheck : testing::RecordingDelegate {
        std::thread::id expected;
        std::atomic<bool>* ok;
        void dataSourceDataAvailable(RPLDataSource* s) override {
            if (std::this_thread::get_id() != expected)
                *ok = false;
            RecordingDelegate::dataSourceDataAvailable(s);
        }
    } receiver;
    receiver.expected = thread.threadId();
    receiver.ok = &onLoopThread;
    // Held by the test, so the stream outlives the source that is destroyed at the end of the
    // lambda.
    auto stream = FileReadStream::create(path);
    thread.sync([&] {
        auto source = std::make_shared<StreamSource>();
        source->setDelegate(&receiver);
        source->registerForEvents(thread.loop());
        source->setStream(stream);
        source->reregisterForEvents();
        stream->open();
        // The source goes away with its open-event still queued: nothing may reach it.
    });
    // An empty round trip gives the loop a turn to handle what was queued before the delegate is
    // checked.
    thread.sync([] {});
    EXPECT_TRUE(receiver.events().empty());

    auto source = std::make_shared<StreamSource>();
    thread.sync([&] {
        source->setDelegate(&receiver);
        source->registerForEvents(thread.loop());
        auto live = FileReadStream::create(path);
        source->setStream(live);
        source->reregisterForEvents();
        live->open();
    });
    ASSERT_TRUE(thread.waitFor([&] { return receiver.count("data") == 1; }));
    thread.sync([&] {
        // The delegate is cleared on the loop thread, so no event can be halfway into the receiver
        // when the test's locals go away.
        source->setDelegate(nullptr);
        source->close();
        source.reset();
    });
    std::filesystem::remove(path);
    EXPECT_TRUE(onLoopThread);
}

} // namespace
} // namespace ondabar
