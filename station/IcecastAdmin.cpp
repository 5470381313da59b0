#include "station/IcecastAdmin.h"

#include "station/PercentEncoding.h"

#include "platform/Clock.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace ondabar::station {

namespace {

constexpr int kSliceMs = 20; // how often a wait looks at the stop

std::string base64(const std::string& text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << 16;
        if (i + 1 < text.size()) {
            chunk |= static_cast<uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8;
        }
        if (i + 2 < text.size()) {
            chunk |= static_cast<unsigned char>(text[i + 2]);
        }
        out.push_back(kAlphabet[(chunk >> 18) & 63]);
        out.push_back(kAlphabet[(chunk >> 12) & 63]);
        out.push_back(i + 1 < text.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
        out.push_back(i + 2 < text.size() ? kAlphabet[chunk & 63] : '=');
    }
    return out;
}

bool fail(std::string* error, const std::string& message) {
    if (error) {
        *error = message;
    }
    return false;
}

// Waits for `events` on `fd` until `deadlineMs`, looking at the stop every slice: 1 ready, 0 the
// deadline or the stop, -1 a failed poll.
int waitFor(int fd, short events, uint64_t deadlineMs, const std::function<bool()>& isStopping) {
    for (;;) {
        if (isStopping()) {
            return 0;
        }
        const uint64_t now = monotonicMs();
        if (now >= deadlineMs) {
            return 0;
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadlineMs - now, kSliceMs)));
        if (ready > 0) {
            return 1;
        }
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
    }
}

} // namespace

std::string icecastTitleRequest(const IcecastTarget& target, const std::string& mount,
                                const std::string& title) {
    const std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    return "GET /admin/metadata?mode=updinfo&mount=" + percentEncoded(mount) +
           "&song=" + percentEncoded(title) + "&charset=UTF-8 HTTP/1.0\r\nHost: " + host + ":" +
           std::to_string(target.port) + "\r\nAuthorization: Basic " +
           base64(target.user + ":" + target.password) + "\r\nUser-Agent: ondabar-station\r\n\r\n";
}

bool updateIcecastTitle(const IcecastTarget& target, const std::string& mount, const std::string& title,
                        int timeoutMs, const std::function<bool()>& isStopping, std::string* error) {
    const uint64_t deadlineMs = monotonicMs() + static_cast<uint64_t>(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    if (const int gai = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); gai != 0) {
        return fail(error, "cannot resolve " + target.host + ": " + gai_strerror(gai));
    }
    UniqueFd socket(
        ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol));
    const bool isConnecting =
        socket.isOpen() &&
        (::connect(socket.get(), found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
    ::freeaddrinfo(found);
    if (!isConnecting) {
        return fail(error, std::string("cannot connect: ") + std::strerror(errno));
    }
    if (waitFor(socket.get(), POLLOUT, deadlineMs, isStopping) != 1) {
        return fail(error, "no connection in time");
    }
    int socketError = 0;
    socklen_t length = sizeof socketError;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &socketError, &length);
    if (socketError != 0) {
        return fail(error, std::string("cannot connect: ") + std::strerror(socketError));
    }
    const std::string request = icecastTitleRequest(target, mount, title);
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t put = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (put > 0) {
            sent += static_cast<size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return fail(error, std::string("the request could not be sent: ") + std::strerror(errno));
        } else if (waitFor(socket.get(), POLLOUT, deadlineMs, isStopping) != 1) {
            return fail(error, "the request could not be sent in time");
        }
    }
    std::string answer;
    while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
        if (waitFor(socket.get(), POLLIN, deadlineMs, isStopping) != 1) {
            return fail(error, "no answer in time");
        }
        char buffer[512];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    const std::string statusLine = answer.substr(0, answer.find("\r\n"));
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.find(" 200") != 8) {
        std::string shown;
        for (const char c : statusLine.substr(0, 100)) {
            shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
        }
        return fail(error, "Icecast answered \"" + shown + "\"");
    }
    return true;
}

} // namespace ondabar::station
