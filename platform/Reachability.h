#pragma once

#include <functional>
#include <memory>

namespace ondabar {

class RunLoop;
class FdSource;

// Whether the machine has general network connectivity, and notifications when that may have
// changed. An interface so that code built on it can be tested with a scripted answer.
//
// Threads: every operation runs on the thread of the run loop given to `startNotifier`, which is
// also where the callback runs.
class NetworkReachability {
public:
    using ChangeCallback = std::function<void()>;

    virtual ~NetworkReachability() = default;

    // Starts calling `callback` on `loop`'s thread after every change of links, routes or
    // addresses (several changes that arrive together give one call). Replaces an earlier
    // notifier. Answers false when changes cannot be watched.
    virtual bool startNotifier(const std::shared_ptr<RunLoop>& loop, ChangeCallback callback) = 0;
    // Stops the notifications and releases the callback; nothing is called afterwards.
    virtual void stopNotifier() = 0;
    // True when the network can be reached now.
    virtual bool isReachable() = 0;
};

// The system's reachability over rtnetlink: reachable when a default route (IPv4 or IPv6) leaves
// through an interface that is up and running. Changes are watched on a NETLINK_ROUTE socket
// subscribed to link, route and address changes, as a descriptor source of the run loop.
class Reachability final : public NetworkReachability {
public:
    Reachability() = default;
    ~Reachability() override;
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    bool startNotifier(const std::shared_ptr<RunLoop>& loop, ChangeCallback callback) override;
    void stopNotifier() override;
    bool isReachable() override;

    // The answer of `isReachable` for the network namespace of the calling thread.
    static bool hasDefaultRouteOnUpInterface();

private:
    void drainNotifications();

    int socket_ = -1;
    std::shared_ptr<FdSource> source_;
    // Shared so that a dispatch in progress keeps the callback alive while it is replaced.
    std::shared_ptr<ChangeCallback> callback_;
};

} // namespace ondabar
