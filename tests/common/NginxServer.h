#pragma once

// A real nginx on loopback for tests: a private prefix folder with a config written by the test,
// a free port on 127.0.0.1, started as a foreground single process (so it never switches to
// another user and its files need no special modes) and stopped by its PID.
//
//   NginxServer nginx;
//   if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
//   ASSERT_TRUE(nginx.start("location / { root /some/dir; }")) << nginx.errorLog();
//   fetch(nginx.baseUrl() + "/file.mp3");

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ondabar::testing {

// A port on 127.0.0.1 that was free a moment ago (bound with port 0, then released).
inline uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// True when something accepts a TCP connection on 127.0.0.1:port.
inline bool loopbackPortAnswers(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

class NginxServer {
public:
    static constexpr const char* kBinary = "/usr/sbin/nginx";

    NginxServer() = default;
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    ~NginxServer() {
        stop();
        if (!prefix_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(prefix_, ignored);
        }
    }

    static bool available() { return access(kBinary, X_OK) == 0; }

    // Writes the config and starts nginx. `serverBody` holds the directives of the one `server`
    // block (locations, root, ...); the harness adds `listen 127.0.0.1:PORT` and the server name.
    // `httpExtra` goes into the `http` block before the server (upstreams, maps). Waits until the
    // port answers; false (with the error log kept) when nginx does not come up.
    bool start(const std::string& serverBody, const std::string& httpExtra = {}) {
        stop();
        if (prefix_.empty()) {
            char pattern[] = "/tmp/ondabar-nginx.XXXXXX";
            if (!mkdtemp(pattern))
                return false;
            prefix_ = pattern;
        }
        // The port was free a moment ago; another process may take it first, so try a few.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freeLoopbackPort();
            if (port_ == 0)
                continue;
            writeConfig(serverBody, httpExtra);
            if (launch())
                return true;
            stop();
        }
        return false;
    }

    // SIGQUIT (graceful), then SIGKILL after two seconds; waits for the process.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGQUIT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    bool isRunning() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& prefix() const { return prefix_; }
    // nginx's error log (its start-up complaints included), for assertion messages.
    std::string errorLog() const {
        std::ifstream in(prefix_ + "/error.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void writeConfig(const std::string& serverBody, const std::string& httpExtra) const {
        std::filesystem::create_directories(prefix_ + "/tmp");
        std::ofstream conf(prefix_ + "/nginx.conf", std::ios::trunc);
        conf << "daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid "
             << prefix_ << "/nginx.pid;\n"
             << "error_log " << prefix_ << "/error.log warn;\n"
             << "events { worker_connections 4096; }\n"
                "http {\n"
                "  include /etc/nginx/mime.types;\n"
                "  default_type application/octet-stream;\n"
                "  access_log off;\n"
                "  sendfile on;\n"
                "  client_body_temp_path "
             << prefix_ << "/tmp/body;\n"
             << "  proxy_temp_path " << prefix_ << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << prefix_ << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << prefix_ << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << prefix_ << "/tmp/scgi;\n"
             << httpExtra << "\n"
             << "  server {\n"
                "    listen 127.0.0.1:"
             << port_ << ";\n"
             << "    server_name localhost;\n"
             << serverBody << "\n"
             << "  }\n"
                "}\n";
    }

    bool launch() {
        const std::string conf = prefix_ + "/nginx.conf";
        const pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            execl(kBinary, kBinary, "-q", "-p", prefix_.c_str(), "-c", conf.c_str(), "-e",
                  (prefix_ + "/error.log").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1; // exited: a bad config or a taken port
                return false;
            }
            if (loopbackPortAnswers(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string prefix_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace ondabar::testing
