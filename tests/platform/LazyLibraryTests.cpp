// The run-time library loader: one load however many threads ask at once, the names set before it
// used, and a failure's reason given to every caller.

#include "platform/LazyLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ondabar {
namespace {

struct FakeApi {
    std::string openedAs;
};

std::atomic<int> loads{0};

std::unique_ptr<const FakeApi> fakeLoad(const std::string& name, std::string& error) {
    ++loads;
    // Long enough for the other threads to arrive while the load runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (name.ends_with("-absent")) {
        error = name + " could not be loaded: no such file";
        return nullptr;
    }
    return std::make_unique<FakeApi>(FakeApi{name});
}

TEST(LazyLibrary, LoadsOnceForAllThreadsWithTheNamesSetBeforeTheLoad) {
    loads = 0;
    LazyLibrary<FakeApi> library("libfake.so.1", &fakeLoad);
    library.overrideNames("libother.so.2");
    std::vector<const FakeApi*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            std::string error;
            seen[i] = library.get(error);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(loads, 1);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0]->openedAs, "libother.so.2");
    for (const FakeApi* api : seen)
        EXPECT_EQ(api, seen[0]);
    library.overrideNames("libthird.so.3"); // after the load: changes nothing loaded
    std::string error;
    EXPECT_EQ(library.get(error), seen[0]);
    EXPECT_EQ(loads, 1);
}

TEST(LazyLibrary, AFailedLoadGivesItsReasonOnEveryCall) {
    loads = 0;
    LazyLibrary<FakeApi> library("libfake.so.0-absent", &fakeLoad);
    for (int i = 0; i < 3; ++i) {
        std::string error;
        EXPECT_EQ(library.get(error), nullptr);
        EXPECT_EQ(error, "libfake.so.0-absent could not be loaded: no such file");
    }
    EXPECT_EQ(loads, 1);
}

} // namespace
} // namespace ondabar
