#include "platform/realtime/RenderThreadCheck.h"

namespace ondabar::realtime {
namespace {
thread_local int renderPathDepth = 0;
} // namespace

bool inRenderPath() noexcept {
    return renderPathDepth > 0;
}

RenderPathScope::RenderPathScope() noexcept {
    ++renderPathDepth;
}

RenderPathScope::~RenderPathScope() {
    --renderPathDepth;
}

} // namespace ondabar::realtime
