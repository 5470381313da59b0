#pragma once

#include "platform/RunLoop.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace ondabar::testing {

// A thread that runs a RunLoop until destroyed, like the playback thread. `sync` runs a function
// on the loop's thread and waits for its result.
class LoopThread {
public:
    LoopThread()
        : loop_(std::make_shared<RunLoop>()) {
        loop_->addKeepAlivePort();
        std::promise<void> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            started.set_value();
            while (!stopping_.load()) {
                loop_->runOnce(std::chrono::seconds(10));
            }
            loop_->shutdown();
        });
        ready.wait();
    }
    ~LoopThread() {
        stopping_.store(true);
        loop_->stop();
        thread_.join();
    }

    const std::shared_ptr<RunLoop>& loop() const { return loop_; }
    std::thread::id threadId() const { return thread_.get_id(); }

    template <typename F> auto sync(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::promise<R> done;
        auto result = done.get_future();
        loop_->perform([&] {
            if constexpr (std::is_void_v<R>) {
                f();
                done.set_value();
            } else {
                done.set_value(f());
            }
        });
        return result.get();
    }

    // Waits until `predicate` (run on the loop thread) holds, or the timeout passes.
    template <typename P>
    bool waitFor(P&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (sync(predicate))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return sync(predicate);
    }

private:
    std::shared_ptr<RunLoop> loop_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace ondabar::testing
