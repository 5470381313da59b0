#pragma once

#include <cstdint>

namespace ondabar {

// Milliseconds of a monotonic clock (CLOCK_MONOTONIC): never decreases, unaffected by changes of
// the wall clock. Safe to call from any thread, including the render thread.
uint64_t monotonicMs();

// The same clock in nanoseconds, for pacing.
uint64_t monotonicNs();

} // namespace ondabar
