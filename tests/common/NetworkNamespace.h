#pragma once

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace ondabar::testing {

// A network namespace of its own for a test (needs root and iproute2): loopback up, a veth pair
// up with 10.213.0.1/24 on "v0", and a default route via 10.213.0.2 on it; quiet once made. Removed on
// destruction. Code runs inside it on a thread of its own (`runInside`); threads started from
// there are inside too.
class NetworkNamespace {
public:
    // The `ip` arguments that add the default route (back).
    static constexpr const char* kAddDefaultRoute = "route add default via 10.213.0.2 dev v0";

    // Null, with the reason in `whyNot`, when a namespace cannot be made here.
    static std::unique_ptr<NetworkNamespace> create(std::string& whyNot) {
        if (::geteuid() != 0) {
            whyNot = "needs root to create a network namespace";
            return nullptr;
        }
        if (std::system("ip -V >/dev/null 2>&1") != 0) {
            whyNot = "needs the ip command (iproute2)";
            return nullptr;
        }
        static std::atomic<int> counter{0};
        const std::string name =
            "ondabar-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (std::system(("ip netns add " + name + " >/dev/null 2>&1").c_str()) != 0) {
            whyNot = "cannot create a network namespace (ip netns add failed)";
            return nullptr;
        }
        std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(name));
        // Without duplicate address detection, IPv6 link-local addresses settle at once instead
        // of announcing themselves a second or two later, which would look like a network change.
        [[maybe_unused]] const int dadOff =
            std::system(("ip netns exec " + name +
                         " sh -c 'echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad;"
                         " echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad' >/dev/null 2>&1")
                            .c_str());
        const bool ok = ns->ip("link set lo up") && ns->ip("link add v0 type veth peer name v1") &&
                        ns->ip("link set v0 up") && ns->ip("link set v1 up") &&
                        ns->ip("addr add 10.213.0.1/24 dev v0") && ns->ip(kAddDefaultRoute);
        if (!ok) {
            whyNot = "cannot set up the namespace's links and routes (veth support missing?)";
            return nullptr;
        }
        return ns;
    }

    ~NetworkNamespace() {
        [[maybe_unused]] int rc = std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Runs "ip -n NAME ARGS"; true when it succeeded.
    bool ip(const std::string& args) {
        return std::system(("ip -n " + name_ + " " + args + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Runs `body` on a new thread that has entered the namespace, and waits for it. False when the
    // thread could not enter (the body then does not run).
    bool runInside(const std::function<void()>& body) {
        bool entered = false;
        std::thread thread([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered)
                body();
        });
        thread.join();
        return entered;
    }

    const std::string& name() const { return name_; }

private:
    explicit NetworkNamespace(std::string name)
        : name_(std::move(name)) {}
    std::string name_;
};

} // namespace ondabar::testing
