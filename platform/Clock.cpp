/*
 * Reads the system's monotonic clock in nanoseconds and derives milliseconds from that.
 */
#include "platform/Clock.h"

#include <time.h>

namespace ondabar {

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonicMs() {
    // Division truncates: 1,999,999 ns gives 1 ms.
    return monotonicNs() / 1'000'000ull;
}

} // namespace ondabar
