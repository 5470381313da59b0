/*
 * Finds out over the kernel's routing netlink sockets whether a default route leads through a
 * working interface, and signals network changes. The query opens a short-lived socket, dumps the
 * links and then the routes, and matches the two by interface index. The notifier keeps a separate
 * non-blocking socket subscribed to change groups, which the run loop has drained when it becomes
 * readable. Its callback learns only that something changed, so the new state has to be queried.
 */
#include "platform/Reachability.h"

#include "platform/RunLoop.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace ondabar {

namespace {

// Owns a descriptor, so that each early return of the query closes its socket.
class NetlinkSocket {
public:
    explicit NetlinkSocket(int fd)
        : fd_(fd) {}
    ~NetlinkSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The bits of groups select change broadcasts; 0 subscribes to none, leaving the replies to the
// socket's own requests. Returns -1 on failure, with nothing left open.
int openRouteSocket(uint32_t groups, bool nonBlocking) {
    const int fd =
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a dump request and hands every answered message to `onMessage`. False when the dump
// could not be completed.
template <typename Payload, typename OnMessage>
bool dump(int fd, uint16_t type, const Payload& payload, uint32_t sequence, OnMessage&& onMessage) {
    struct {
        nlmsghdr header;
        Payload payload;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Payload));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.payload = payload;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return false;

    std::vector<char> buffer(32 * 1024);
    // A dump may span several datagrams, each with several messages, and is complete only at
    // NLMSG_DONE. A receive time-out set on the socket shows up as a failed recv and ends the
    // wait.
    for (;;) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        size_t remaining = static_cast<size_t>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            // Skips what is left of an earlier dump on the same socket.
            if (message->nlmsg_seq != sequence)
                continue;
            if (message->nlmsg_type == NLMSG_DONE)
                return true;
            if (message->nlmsg_type == NLMSG_ERROR)
                return false;
            onMessage(message);
        }
        if (received == 0)
            return false;
    }
}

// IFF_UP is the administrative state and IFF_RUNNING the operational one: an enabled port with its
// cable pulled is up but not running.
bool isUsableLink(unsigned flags) {
    return (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

} // namespace

Reachability::~Reachability() {
    stopNotifier();
}

// A running notifier is stopped first, so after a false return none is active. The handler
// captures this, which is why the destructor stops the notifier too.
bool Reachability::startNotifier(const std::shared_ptr<RunLoop>& loop, ChangeCallback callback) {
    stopNotifier();
    if (!loop)
        return false;
    const uint32_t groups =
        RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    socket_ = openRouteSocket(groups, true);
    if (socket_ < 0)
        return false;
    callback_ = std::make_shared<ChangeCallback>(std::move(callback));
    source_ = loop->addFdSource(socket_, POLLIN, [this](FdSource&, short) { drainNotifications(); });
    return true;
}

// The source is closed before the descriptor, so the loop is not left polling a number the system
// may reuse. Clearing the members makes a repeated call harmless.
void Reachability::stopNotifier() {
    if (source_)
        source_->close();
    source_.reset();
    callback_.reset();
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

void Reachability::drainNotifications() {
    // Several messages usually arrive together (an address, its routes, the link): one call.
    char buffer[8192];
    bool changed = false;
    for (;;) {
        const ssize_t received = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) {
            changed = true;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        // ENOBUFS means notifications were lost: something changed all the same.
        if (received < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
        }
        break;
    }
    if (!changed)
        return;
    // The copy keeps the function alive while it runs, since stopNotifier resets callback_.
    auto callback = callback_; // the callback may stop or restart this notifier
    if (callback && *callback)
        (*callback)();
}

bool Reachability::isReachable() {
    return hasDefaultRouteOnUpInterface();
}

bool Reachability::hasDefaultRouteOnUpInterface() {
    NetlinkSocket socket(openRouteSocket(0, false));
    if (socket.fd() < 0)
        return false;
    // A dump is answered at once by the kernel; the time-out only guards against the unexpected.
    timeval timeout{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Filled before the routes are read, because a route names its interfaces only by index.
    std::unordered_map<int, unsigned> linkFlags;
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    const bool linksOk = dump(socket.fd(), RTM_GETLINK, linkRequest, 1, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
        linkFlags[info->ifi_index] = info->ifi_flags;
    });
    if (!linksOk)
        return false;
    auto linkIsUp = [&](int index) {
        const auto it = linkFlags.find(index);
        return it != linkFlags.end() && isUsableLink(it->second);
    };

    bool found = false;
    uint32_t sequence = 2;
    // IPv6 is asked only if IPv4 gave no match. The dumps use sequence numbers 2 and 3, so late
    // answers to the first are not taken for the second's.
    for (const unsigned char family : {AF_INET, AF_INET6}) {
        rtmsg routeRequest{};
        routeRequest.rtm_family = family;
        dump(socket.fd(), RTM_GETROUTE, routeRequest, sequence++, [&](const nlmsghdr* message) {
            if (found || message->nlmsg_type != RTM_NEWROUTE ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
            // A destination length of 0 matches every address, which makes a default route; a /8
            // route has 8 and is skipped. The type test drops defaults that reject or discard
            // traffic.
            if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
                return;
            // This field is one byte wide. A table number such as 1000 does not fit and comes in
            // RTA_TABLE, which then replaces it.
            uint32_t table = route->rtm_table;
            int length = static_cast<int>(RTM_PAYLOAD(message));
            std::vector<int> interfaces;
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                    std::memcpy(&table, RTA_DATA(attribute), sizeof table);
                } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
                    int index = 0;
                    std::memcpy(&index, RTA_DATA(attribute), sizeof index);
                    interfaces.push_back(index);
                } else if (attribute->rta_type == RTA_MULTIPATH) {
                    auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute));
                    int hopsLength = static_cast<int>(RTA_PAYLOAD(attribute));
                    while (RTNH_OK(hop, hopsLength)) {
                        interfaces.push_back(hop->rtnh_ifindex);
                        // RTNH_NEXT, unlike RTA_NEXT, does not reduce the remaining length. It is
                        // done by hand, before hop moves on, because it needs this hop's length.
                        hopsLength -= NLMSG_ALIGN(hop->rtnh_len);
                        hop = RTNH_NEXT(hop);
                    }
                }
            }
            // Tested after the attributes, since RTA_TABLE may have changed the number.
            if (table == RT_TABLE_LOCAL)
                return;
            // One usable interface is enough, so a multipath route with one dead hop still counts.
            for (const int index : interfaces)
                if (linkIsUp(index))
                    found = true;
        });
        if (found)
            break;
    }
    return found;
}

} // namespace ondabar
