#pragma once

// Waiting for something another process or thread does that gives no event to wait on: polls a
// predicate until it holds or a generous deadline passes (the deadline only ends a test that
// hangs).

#include <chrono>
#include <thread>

namespace ondabar::testing {

// Whether `predicate` held before `timeout` passed (asked every 10 ms, and once more at the end).
template <typename P>
bool eventually(P&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

} // namespace ondabar::testing
