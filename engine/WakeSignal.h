#pragma once

// A wake-up for the playback thread that any thread may raise without blocking, the render
// thread included: an eventfd that the playback thread's run loop watches, and that the decoder
// polls while it waits for room in the PCM buffer. Raising it twice before it is taken wakes once.
//
// Threads: `raise` from any thread (one write(2) at most, never blocking, no lock, no
// allocation); `take` and `wait` on the waiting thread.

#include <atomic>
#include <chrono>

namespace ondabar {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // The descriptor to watch for POLLIN (-1 when the system gave none; `wait` then sleeps).
    int fd() const { return fd_; }
    void raise() noexcept;
    // Clears a raised signal; true when it was raised.
    bool take() noexcept;
    // Waits until the signal is raised or `timeout` passes, and clears it. True when raised.
    bool wait(std::chrono::milliseconds timeout) noexcept;

private:
    const int fd_;
    std::atomic<bool> raised_{false};
};

} // namespace ondabar
