// The render path neither allocates nor locks: every allocation (operator new) and every mutex
// lock (pthread_mutex_lock, wrapped at link time for this test program) made on a thread while it
// renders (the device's render of the whole graph: equalizer, mixer, converters, the output node
// and the player's callback) is counted, while a queue of two items plays through the end of the
// first into the second and to its end, with volume, gain and equalizer changes on the way.

#include "platform/realtime/RenderThreadCheck.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>

namespace {
std::atomic<uint64_t> renderPathAllocations{0};
std::atomic<uint64_t> renderPathLocks{0};

void* allocate(std::size_t size) {
    if (ondabar::realtime::inRenderPath())
        renderPathAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (ondabar::realtime::inRenderPath())
        renderPathAllocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
} // namespace

// The replacements pair operator new with malloc and operator delete with free throughout; the
// compiler, seeing a free of what a new-expression returned, would warn.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (ondabar::realtime::inRenderPath())
        renderPathLocks.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_mutex_lock(mutex);
}
extern "C" int __real_pthread_mutex_trylock(pthread_mutex_t* mutex);
extern "C" int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex) {
    if (ondabar::realtime::inRenderPath())
        renderPathLocks.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_mutex_trylock(mutex);
}

namespace ondabar {
namespace {

TEST(RenderPath, CountsWhatItShould) {
    // The counters see an allocation and a lock made inside the render path, and nothing outside.
    const uint64_t allocations = renderPathAllocations.load();
    const uint64_t locks = renderPathLocks.load();
    std::mutex mutex;
    {
        realtime::RenderPathScope scope;
        EXPECT_TRUE(realtime::inRenderPath());
        ::operator delete(::operator new(16)); // a call, not a new-expression: never elided
        std::lock_guard guard(mutex);
    }
    EXPECT_FALSE(realtime::inRenderPath());
    EXPECT_EQ(renderPathAllocations.load(), allocations + 1);
    EXPECT_EQ(renderPathLocks.load(), locks + 1);
    ::operator delete(::operator new(16));
    std::lock_guard guard(mutex);
    EXPECT_EQ(renderPathAllocations.load(), allocations + 1);
    EXPECT_EQ(renderPathLocks.load(), locks + 1);
}

TEST(RenderPath, PlayingTwoItemsThroughAnItemEndNeitherAllocatesNorLocks) {
    testing::MainThread main;
    testing::RecordingPlayerDelegate delegate;
    RPLAudioPlayerOptions options{};
    options.enableVolumeMixer = true;
    options.equalizerBandFrequencies[0] = 100;
    options.equalizerBandFrequencies[1] = 1000;
    options.equalizerBandFrequencies[2] = 10000;
    auto player = RPLAudioPlayer::initWithOptions(options, testing::manualDevice());
    player->setDelegate(&delegate);
    player->setMeteringEnabled(true); // a frame filter on every block
    const auto output = testing::manualOutputOf(*player);
    ASSERT_NE(output, nullptr);
    auto a = std::make_shared<testing::ScriptedDataSource>(testing::makeWav(60000), audio::kFileTypeWAVE);
    auto b =
        std::make_shared<testing::ScriptedDataSource>(testing::makeWav(50000, 3000), audio::kFileTypeWAVE);
    player->playDataSource(a, "a");
    ASSERT_TRUE(delegate.waitFor("start a"));
    player->queueDataSource(b, "b");
    const uint64_t allocations = renderPathAllocations.load();
    const uint64_t locks = renderPathLocks.load();
    std::vector<int16_t> block(2 * 512);
    const auto finished = [&] { return delegate.has("finish b 1"); };
    for (int i = 0; i < 2000 && !finished(); ++i) {
        // The controls change between render calls, as a user's would: the next cycles ramp the
        // volume, take the new coefficients and, after the playback thread rebuilt the chain, the
        // switched equalizer.
        if (i % 40 == 10)
            player->setVolume(i % 80 == 10 ? 0.5f : 1.0f);
        if (i % 40 == 20)
            player->setGain(i % 80 == 20 ? 6.0f : -3.0f, 1);
        if (i % 60 == 30)
            player->setEqualizerEnabled(!player->equalizerEnabled());
        output->render(block.data(), 512);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(testing::eventually(finished)) << ::testing::PrintToString(delegate.events());
    EXPECT_TRUE(delegate.has("start b"));
    EXPECT_GT(output->renderCalls(), 200u);
    EXPECT_EQ(renderPathAllocations.load(), allocations);
    EXPECT_EQ(renderPathLocks.load(), locks);
    player->dispose();
    player->setDelegate(nullptr);
    main.loop().sync([] {});
}

} // namespace
} // namespace ondabar
