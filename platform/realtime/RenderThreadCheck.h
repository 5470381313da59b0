#pragma once

// Marks the render path on the thread that runs it: the output device's render of the graph,
// the player's render callback inside it. Debug builds assert that nothing meant for other
// threads (the player's state setter, posting to the main queue, logging, queue changes,
// releases) runs there, and tests check that it neither allocates nor locks. The mark is one
// thread-local counter, kept in every build; the assertions are debug-only.

#include <cassert>

namespace ondabar::realtime {

// True while the calling thread renders.
bool inRenderPath() noexcept;

// Marks the render path for the length of a scope (nests).
class RenderPathScope {
public:
    RenderPathScope() noexcept;
    ~RenderPathScope();
    RenderPathScope(const RenderPathScope&) = delete;
    RenderPathScope& operator=(const RenderPathScope&) = delete;
};

// Debug builds: aborts when called inside the render path. `what` names the operation.
inline void assertNotInRenderPath(const char* what) noexcept {
    (void)what;
    assert(!inRenderPath() && "an operation meant for other threads ran on the render thread");
}

} // namespace ondabar::realtime
