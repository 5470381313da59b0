#pragma once

// Lets the render thread read shared objects (a render plan, an entry view, a frame filter list)
// through plain pointers without ever owning them: an object that has been replaced is released
// only once no render cycle that could have seen it is still running, and never on the render
// thread.
//
// Threads. The render thread brackets each render cycle with beginCycle/endCycle (lock-free, no
// allocation) and loads published pointers after beginCycle. Publishers replace the pointer
// first, then `retire` the old object; `collect` releases what no cycle can use any more. Both
// are called by one publishing thread at a time (under the owner's lock), never on the render
// thread; `collect` only where the objects may be released (with the render thread gone,
// `collectAll` releases everything).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace ondabar::realtime {

class RenderRetirement {
public:
    // ---- Render thread ----
    void beginCycle() noexcept { cycle_ = started_.fetch_add(1, std::memory_order_seq_cst) + 1; }
    void endCycle() noexcept { completed_.store(cycle_, std::memory_order_seq_cst); }

    // ---- Publishers (one at a time) ----
    // Called after the pointer to `object` was replaced.
    void retire(std::shared_ptr<const void> object) {
        if (object)
            retired_.push_back({std::move(object), started_.load(std::memory_order_seq_cst)});
    }
    // Releases what no render cycle can use any more.
    void collect() {
        const uint64_t completed = completed_.load(std::memory_order_seq_cst);
        std::erase_if(retired_, [&](const Retired& r) { return r.lastCycleThatMayUseIt <= completed; });
    }
    // With no render cycle running any more (the output is closed): releases everything.
    void collectAll() { retired_.clear(); }
    size_t retiredCount() const { return retired_.size(); }

private:
    struct Retired {
        std::shared_ptr<const void> object;
        // A cycle started after this one loads the replacement, never this object.
        uint64_t lastCycleThatMayUseIt;
    };
    std::atomic<uint64_t> started_{0};
    std::atomic<uint64_t> completed_{0};
    uint64_t cycle_ = 0;           // render thread only
    std::vector<Retired> retired_; // the publisher's
};

} // namespace ondabar::realtime
