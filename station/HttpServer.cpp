#include "station/HttpServer.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace ondabar::station {

namespace {

constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
constexpr int kWriteTimeoutMs = 30000;

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

HttpHeaders parseQuery(std::string_view query) {
    HttpHeaders pairs;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const size_t eq = pair.find('=');
        std::string key = percentDecode(pair.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

} // namespace

bool parseRequestHead(std::string_view head, HttpRequest& request) {
    size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const size_t firstBlank = requestLine.find(' ');
    const size_t lastBlank = requestLine.rfind(' ');
    if (firstBlank == std::string_view::npos || lastBlank == firstBlank) {
        return false;
    }
    request.method = std::string(requestLine.substr(0, firstBlank));
    request.target = std::string(requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1));
    if (!requestLine.substr(lastBlank + 1).starts_with("HTTP/1.") || request.target.empty() ||
        request.target.front() != '/') {
        return false;
    }
    const size_t question = request.target.find('?');
    request.path = percentDecode(std::string_view(request.target).substr(0, question), false);
    if (question != std::string::npos) {
        request.query = parseQuery(std::string_view(request.target).substr(question + 1));
    }
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        request.headers.emplace_back(toLower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

namespace {

std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    }
    return host;
}

// Log text of outside input: control bytes and quotes are shown as escapes.
std::string printable(std::string_view text) {
    if (text.empty()) {
        return "-";
    }
    std::string out;
    for (const char c : text.substr(0, 512)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::string percentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

const std::string* HttpRequest::header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) {
            return &value;
        }
    }
    return nullptr;
}

const std::string* HttpRequest::queryValue(std::string_view key) const {
    for (const auto& [name, value] : query) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

const char* httpReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 416:
        return "Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

HttpConnection::HttpConnection(int socketFd, int stopFd, bool isHead)
    : socketFd_(socketFd)
    , stopFd_(stopFd)
    , isHead_(isHead) {}

bool HttpConnection::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd fds[2] = {{socketFd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, kWriteTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (fds[1].revents & POLLIN) || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            return false;
        }
        const ssize_t sent = ::send(socketFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool HttpConnection::writeHead(int status, const HttpHeaders& headers, int64_t contentLength) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + httpReasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    if (contentLength >= 0) {
        head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    status_ = status;
    headWritten_ = true;
    return writeAll(head);
}

bool HttpConnection::write(std::string_view bytes) {
    if (!headWritten_) {
        // A handler that writes its own status line (another protocol) still gets a log status.
        headWritten_ = true;
        status_ = 200;
    } else {
        bodyBytes_ += static_cast<int64_t>(bytes.size());
    }
    return writeAll(bytes);
}

bool HttpConnection::respond(int status, std::string_view contentType, std::string_view body,
                             const HttpHeaders& extraHeaders) {
    HttpHeaders headers = extraHeaders;
    headers.emplace(headers.begin(), "Content-Type", std::string(contentType));
    if (!writeHead(status, headers, static_cast<int64_t>(body.size()))) {
        return false;
    }
    return isHead_ || write(body);
}

bool HttpConnection::waitWhileConnected(int64_t delayMs) {
    const int64_t deadline = monotonicMs() + std::max<int64_t>(delayMs, 0);
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            return true;
        }
        pollfd fds[2] = {{socketFd_, POLLIN | POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (fds[1].revents & POLLIN)) {
            return false;
        }
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
            return false;
        }
        if (fds[0].revents & POLLIN) {
            // A client may send more bytes; read them away, and end on end of file.
            char scratch[512];
            const ssize_t got = ::recv(socketFd_, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                return false;
            }
        }
    }
}

std::unique_ptr<HttpServer> HttpServer::start(const Options& options, HttpHandler handler,
                                              std::string* error) {
    auto fail = [&](std::string message) -> std::unique_ptr<HttpServer> {
        if (error) {
            *error = std::move(message);
        }
        return nullptr;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(options.port);
    const int gai = ::getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(), portText.c_str(),
                                  &hints, &found);
    if (gai != 0) {
        return fail("cannot resolve " + options.host + ": " + gai_strerror(gai));
    }
    int fd = -1;
    std::string lastError = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
            break;
        }
        lastError = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        return fail("cannot listen on " + options.host + ":" + portText + ": " + lastError);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    uint16_t port = 0;
    if (bound.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    } else if (bound.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    std::string hostText = addressText(bound);
    if (bound.ss_family == AF_INET6) {
        hostText = "[" + hostText + "]";
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        ::close(fd);
        return fail(std::string("eventfd: ") + std::strerror(errno));
    }
    std::unique_ptr<HttpServer> server(
        new HttpServer(options, std::move(handler), fd, stopFd, port, hostText));
    server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
    return server;
}

HttpServer::HttpServer(const Options& options, HttpHandler handler, int listenFd, int stopFd, uint16_t port,
                       std::string hostText)
    : options_(options)
    , handler_(std::move(handler))
    , listenFd_(listenFd)
    , stopFd_(stopFd)
    , port_(port)
    , hostText_(std::move(hostText)) {}

HttpServer::~HttpServer() {
    stop();
    ::close(listenFd_);
    ::close(stopFd_);
}

std::string HttpServer::baseUrl() const {
    return "http://" + hostText_ + ":" + std::to_string(port_);
}

void HttpServer::stop() {
    std::lock_guard lock(stopMutex_);
    if (!isStopping_.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
}

void HttpServer::reapWorkersAcceptThread(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->isDone.load(std::memory_order_acquire)) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpServer::acceptLoop() {
    while (!isStopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 1000);
        reapWorkersAcceptThread(false);
        if (ready <= 0 || (fds[1].revents & POLLIN)) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the pending connection stays queued, so wait a moment
                // rather than spin on it.
                pollfd stop{stopFd_, POLLIN, 0};
                ::poll(&stop, 1, 100);
            }
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (workers_.size() >= options_.maxConnections) {
            HttpConnection busy(fd, stopFd_, false);
            busy.respond(503, "application/json; charset=utf-8", R"({"r":1,"err":"busy"})");
            logf("%@ busy: %d connections", addressText(peer), static_cast<int>(workers_.size()));
            ::close(fd);
            continue;
        }
        Worker& worker = workers_.emplace_back();
        ++activeConnections_;
        try {
            worker.thread = std::thread([this, fd, &worker, remote = addressText(peer)] {
                serveConnection(fd, remote);
                // Done first: once the count reads zero, every finished worker can be reaped.
                worker.isDone.store(true, std::memory_order_release);
                --activeConnections_;
            });
        } catch (const std::system_error&) {
            // Out of threads: refuse this one connection and keep serving the others.
            workers_.pop_back();
            --activeConnections_;
            HttpConnection busy(fd, stopFd_, false);
            busy.respond(503, "application/json; charset=utf-8", R"({"r":1,"err":"busy"})");
            ::close(fd);
        }
    }
    reapWorkersAcceptThread(true);
}

void HttpServer::serveConnection(int fd, std::string remote) {
    std::string head;
    const int64_t deadline = monotonicMs() + options_.requestTimeoutMs;
    size_t headEnd = std::string::npos;
    int failStatus = 0;
    while (headEnd == std::string::npos) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            failStatus = 408;
            break;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (fds[1].revents & POLLIN)) {
            ::close(fd);
            return;
        }
        if (ready == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return;
        }
        head.append(buffer, static_cast<size_t>(got));
        headEnd = head.find("\r\n\r\n");
        if (headEnd == std::string::npos && head.size() > kMaxRequestHeadBytes) {
            failStatus = 431;
            break;
        }
    }
    HttpRequest request;
    request.remoteAddress = std::move(remote);
    if (failStatus == 0 && !parseRequestHead(std::string_view(head).substr(0, headEnd), request)) {
        failStatus = 400;
    }
    HttpConnection connection(fd, stopFd_, request.method == "HEAD");
    if (failStatus == 0 && request.method != "GET" && request.method != "HEAD") {
        failStatus = 405;
    }
    if (failStatus != 0) {
        connection.respond(failStatus, "application/json; charset=utf-8",
                           std::string(R"({"r":1,"err":")") + httpReasonPhrase(failStatus) + "\"}",
                           failStatus == 405 ? HttpHeaders{{"Allow", "GET, HEAD"}} : HttpHeaders{});
    } else {
        handler_(request, connection);
        if (connection.status() == 0) {
            connection.respond(500, "application/json; charset=utf-8", R"({"r":1,"err":"no answer"})");
        }
    }
    logf("%@ \"%@ %@\" %d %lld", request.remoteAddress, printable(request.method), printable(request.target),
         connection.status(), static_cast<long long>(connection.bodyBytes()));
    // Closing with unread bytes queued would reset the connection and could cut off the tail of
    // the answer, so the peer's side is drained briefly first.
    ::shutdown(fd, SHUT_WR);
    const int64_t drainDeadline = monotonicMs() + 200;
    for (int64_t left = 200; left > 0; left = drainDeadline - monotonicMs()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) <= 0 || (fds[1].revents & POLLIN)) {
            break;
        }
        char scratch[1024];
        if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
            break;
        }
    }
    ::close(fd);
}

} // namespace ondabar::station
