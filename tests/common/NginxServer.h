#pragma once

// A real nginx on loopback for tests: a private prefix folder with a config written by the test,
// a free port on 127.0.0.1, started as a foreground single process (so it never switches to
// another user and its files need no special modes) and stopped by its PID.
//
//   NginxServer nginx;
//   if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
//   ASSERT_TRUE(nginx.start("location / { root /some/dir; }")) << nginx.errorLog();
//   fetch(nginx.baseUrl() + "/file.mp3");

#include "tests/common/Loopback.h"
#include "tests/common/Process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace ondabar::testing {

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
    void stop() { endProcess(pid_, SIGQUIT, std::chrono::seconds(2)); }

    bool isRunning() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& prefix() const { return prefix_; }
    // nginx's error log (its start-up complaints included), then what it wrote on stderr, for
    // assertion messages.
    std::string errorLog() const {
        const auto contents = [](const std::string& file) {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        };
        std::string text = contents(prefix_ + "/error.log");
        if (const std::string stderrText = contents(prefix_ + "/stderr.log"); !stderrText.empty())
            text += "\n--- nginx stderr:\n" + stderrText;
        return text;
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
        pid_ = spawnWithLog(
            {kBinary, "-q", "-p", prefix_, "-c", prefix_ + "/nginx.conf", "-e", prefix_ + "/error.log"},
            prefix_ + "/stderr.log");
        if (pid_ <= 0)
            return false;
        return waitUntilListening(pid_, port_, std::chrono::seconds(30));
    }

    std::string prefix_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace ondabar::testing
