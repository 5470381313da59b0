#include "engine/WakeSignal.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace ondabar {

WakeSignal::WakeSignal()
    : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0)
        ::close(fd_);
}

void WakeSignal::raise() noexcept {
    // One write per wake-up: raises while it is already raised cost an atomic exchange only.
    if (raised_.exchange(true, std::memory_order_acq_rel) || fd_ < 0)
        return;
    const uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool WakeSignal::take() noexcept {
    // Clear the flag before draining, so that a raise racing with this take writes again.
    const bool wasRaised = raised_.exchange(false, std::memory_order_acq_rel);
    if (fd_ >= 0) {
        uint64_t count = 0;
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    return wasRaised;
}

bool WakeSignal::wait(std::chrono::milliseconds timeout) noexcept {
    if (raised_.load(std::memory_order_acquire))
        return take();
    if (fd_ < 0) {
        std::this_thread::sleep_for(timeout);
        return take();
    }
    pollfd watched{fd_, POLLIN, 0};
    while (::poll(&watched, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
    }
    return take();
}

} // namespace ondabar
