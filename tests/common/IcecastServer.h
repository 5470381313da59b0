#pragma once

// A real Icecast 2 on loopback for tests: a private folder with a config written by the test, a
// free port on 127.0.0.1, passwords made at random for each run, started in the foreground and
// stopped by its PID. When the test runs as root, Icecast drops to the unprivileged account of
// Debian's package (user icecast2, group icecast) through its changeowner setting, and its folder
// is handed to that account. ffmpeg sources (-re, so they send in real time) are started and
// stopped by PID too; a mount's title is set through Icecast's admin metadata call. Sources that
// name titles themselves: ezstream (MP3 files, the title from each file's tags) and ices2 (Ogg
// files, each a chained stream with its comment header), configs written here.
//
// Icecast 2.4 crashes (SIGSEGV) when it accepts a connection before its statistics thread has
// started, which a loaded machine makes likely: the harness connects only once that thread has
// started (see waitUntilStatsReady). An Icecast that dies while it starts all the same is started again, up
// to kLaunchAttempts times; each launch's own output (its stderr) is kept in a file of its own, and how it
// ended and what it wrote go to the test's stderr at once and into errorLog().
//
//   IcecastServer icecast;
//   if (!IcecastServer::available()) GTEST_SKIP() << "icecast2 is not installed";
//   ASSERT_TRUE(icecast.start({{"/mp3", 8192}})) << icecast.errorLog();
//   ASSERT_TRUE(icecast.startSource("/mp3", mp3Path, "audio/mpeg", "mp3"));
//   play(icecast.url("/mp3"));
//   icecast.updateTitle("/mp3", "Artist - Song");
//   icecast.stop();      // sources die with it
//   icecast.restart();   // same port, same config; start the sources again
//
// A relay of another server's mounts (all of them, as Icecast's master-server relaying pulls
// them), and a source of our own that logs in with the source password:
//
//   IcecastServer relay;
//   relay.relayFrom(master);              // before start()
//   ASSERT_TRUE(relay.start({}));
//   ... a source to master.sourcePassword() on master.port() ...
//
// Thread contract: use from one thread (the test's).

#include "tests/common/Loopback.h"
#include "tests/common/Process.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ondabar::testing {

class IcecastServer {
public:
    static constexpr const char* kBinary = "/usr/bin/icecast2";
    static constexpr const char* kUser = "icecast2";
    static constexpr const char* kGroup = "icecast";
    static constexpr int kLaunchAttempts = 3;
    // What Icecast's error log says once it may take connections (see waitUntilStatsReady).
    static constexpr const char* kStatsReadyLine = "stats thread started";

    struct Mount {
        std::string name;              // "/mp3"
        uint32_t metadataInterval = 0; // 0: Icecast's default
    };

    // `binary`: the program to start (Icecast, or a stand-in for the harness's own tests).
    explicit IcecastServer(std::string binary = kBinary)
        : binary_(std::move(binary)) {}
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;
    ~IcecastServer() {
        stop();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    static bool available() { return access(kBinary, X_OK) == 0 && access("/usr/bin/ffmpeg", X_OK) == 0; }

    // Writes the config and starts Icecast; waits until its port answers. False (the error log
    // kept) when it does not come up.
    bool start(const std::vector<Mount>& mounts) {
        stop();
        if (dir_.empty() && !makeFolder())
            return false;
        sourcePassword_ = randomSecret();
        adminPassword_ = randomSecret();
        relayPassword_ = randomSecret();
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freeLoopbackPort();
            if (port_ == 0)
                continue;
            writeConfig(mounts);
            if (launch())
                return true;
            stop();
        }
        return false;
    }

    // Starts Icecast again with the same config and port (its sources must be started again).
    bool restart() {
        stop();
        return launch();
    }

    // Stops every source, then Icecast (SIGTERM, SIGKILL after three seconds).
    void stop() {
        for (auto& [mount, pid] : sources_)
            endProcess(pid, SIGTERM);
        sources_.clear();
        endProcess(pid_, SIGTERM);
    }

    // Starts `ffmpeg -re` sending `path` (looped without end) unchanged to `mount` in `format`
    // (ffmpeg's muxer name: "mp3", "adts") with `contentType`; waits until the mount is live.
    bool startSource(const std::string& mount, const std::string& path, const std::string& contentType,
                     const std::string& format) {
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                         "-re",    "-stream_loop", "-1",        "-i",    path,
                                         "-map",   "0:a",          "-c",        "copy"};
        if (format == "mp3")
            argv.insert(argv.end(), {"-write_xing", "0", "-id3v2_version", "0"});
        argv.insert(argv.end(),
                    {"-content_type", contentType, "-f", format,
                     "icecast://source:" + sourcePassword_ + "@127.0.0.1:" + std::to_string(port_) + mount});
        return startSourceProgram(mount, argv, "ffmpeg");
    }

    // Starts a source program for `mount` (its config naming sourcePassword() and port()); waits
    // until the mount is live, as startSource. Its output goes to `<logName><mount>.log`.
    bool startSourceProgram(const std::string& mount, const std::vector<std::string>& argv,
                            const std::string& logName = "source") {
        // A source that cannot log in at once (Icecast still setting up its listener on a busy
        // machine) exits; it is started again a few times before the call gives up.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopSource(mount);
            const pid_t pid = spawnWithLog(argv, dir_ + "/" + logName + sanitized(mount) + ".log");
            if (pid > 0)
                sources_[mount] = pid;
            switch (pid > 0 ? waitUntilLive(mount, pid) : SourceStart::kExited) {
            case SourceStart::kStreaming:
                return true;
            case SourceStart::kExited:
                // Icecast itself gone (seen once on a loaded machine, before any listener came):
                // started again on its port, its exit said in the log.
                if (!icecastAlive() && !launch())
                    return false;
                continue;
            case SourceStart::kTimedOut:
                return false;
            }
        }
        return false;
    }

    // Feeds `mount` from the files listed in `playlist` (one path a line, played in order and
    // again), sent as they are in real time: MP3 files by ezstream, which sets the mount's title
    // from each file's tags as it begins ("Artist - Title"); Ogg files by ices2, which sends each
    // file as a chained stream with its own comment header. The config is written into Icecast's
    // folder (it names the source password).
    bool startEzstream(const std::string& mount, const std::string& playlist) {
        const std::string config =
            "<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>" +
            std::to_string(port_) + "</port><user>source</user><password>" + sourcePassword_ +
            "</password><tls>None</tls></server></servers><streams><stream><mountpoint>" + mount +
            "</mountpoint><format>MP3</format></stream></streams><intakes><intake><type>playlist</type>"
            "<filename>" +
            playlist +
            "</filename></intake></intakes><metadata><format_str>@a@ - @t@</format_str></metadata>"
            "</ezstream>\n";
        const std::string path = writeSourceConfig("ezstream" + sanitized(mount) + ".xml", config);
        return !path.empty() && startSourceProgram(mount, {"ezstream", "-c", path});
    }
    bool startIces2(const std::string& mount, const std::string& playlist) {
        const std::string config =
            "<?xml version=\"1.0\"?>\n<ices><background>0</background><logpath>" + dir_ +
            "</logpath><logfile>ices" + sanitized(mount) +
            ".log</logfile><loglevel>2</loglevel><consolelog>1</consolelog><stream><metadata><name>" + mount +
            "</name></metadata><input><module>playlist</module><param name=\"type\">basic</param>"
            "<param name=\"file\">" +
            playlist +
            "</param><param name=\"random\">0</param><param name=\"once\">0</param></input><instance>"
            "<hostname>127.0.0.1</hostname><port>" +
            std::to_string(port_) + "</port><password>" + sourcePassword_ + "</password><mount>" + mount +
            "</mount></instance></stream></ices>\n";
        const std::string path = writeSourceConfig("ices" + sanitized(mount) + ".xml", config);
        return !path.empty() && startSourceProgram(mount, {"ices2", path});
    }

    void stopSource(const std::string& mount) {
        if (auto it = sources_.find(mount); it != sources_.end()) {
            endProcess(it->second, SIGTERM);
            sources_.erase(it);
        }
    }

    // Sets the mount's title through the admin metadata call; true when Icecast accepted it.
    bool updateTitle(const std::string& mount, const std::string& title) {
        const std::string answer = get("/admin/metadata?mount=" + percentEncoded(mount) +
                                           "&mode=updinfo&charset=UTF-8&song=" + percentEncoded(title),
                                       true);
        return answer.starts_with("HTTP/1.0 200") || answer.starts_with("HTTP/1.1 200");
    }

    // Starts Icecast again on its port when it has exited since its start (as a service manager
    // would restart it); how it ended joins errorLog(). True when it runs. Its sources are not started again.
    bool restartIfExited() {
        if (pid_ > 0 && icecastAlive())
            return true;
        return port_ != 0 && launch();
    }

    // Before start(): pull every mount of `master` as Icecast's master-server relay does, asking
    // it for its list of mounts every `updateSeconds` and at once when a relayed mount ends.
    void relayFrom(const IcecastServer& master, int updateSeconds = 1) {
        relaying_ = "  <master-server>127.0.0.1</master-server>\n"
                    "  <master-server-port>" +
                    std::to_string(master.port()) +
                    "</master-server-port>\n"
                    "  <master-update-interval>" +
                    std::to_string(updateSeconds) +
                    "</master-update-interval>\n"
                    "  <master-username>relay</master-username>\n"
                    "  <master-password>" +
                    master.relayPassword() +
                    "</master-password>\n"
                    "  <relays-on-demand>0</relays-on-demand>\n";
    }
    // Before start(): how many clients (listeners, sources, relays) it takes at once.
    void setClientLimit(size_t clients) { clientLimit_ = clients; }

    // The passwords of this run, for sources (the station) and relays of our own.
    const std::string& sourcePassword() const { return sourcePassword_; }
    const std::string& relayPassword() const { return relayPassword_; }

    bool isRunning() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& mount) const {
        return "http://127.0.0.1:" + std::to_string(port_) + mount;
    }
    const std::string& folder() const { return dir_; }
    // Icecast's error log, then what each source program wrote, for assertion messages.
    std::string errorLog() const {
        const auto contents = [](const std::filesystem::path& file) {
            std::ifstream in(file);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        std::string text = contents(dir_ + "/log/error.log");
        for (int launch = 1; launch <= launches_; ++launch)
            if (const std::string stderrText = contents(stderrPath(launch)); !stderrText.empty())
                text += "\n--- icecast stderr (launch " + std::to_string(launch) + "):\n" + stderrText;
        if (!exitNotes_.empty())
            text += "\n--- " + exitNotes_;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            const std::string name = entry.path().filename().string();
            if ((name.starts_with("ffmpeg") || name.starts_with("source")) && name.ends_with(".log"))
                text += "\n--- " + name + ":\n" + contents(entry.path());
        }
        return text;
    }

private:
    enum class SourceStart { kStreaming, kExited, kTimedOut };

    SourceStart waitUntilLive(const std::string& mount, pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (get(mount, false).starts_with("HTTP/1.0 200") ||
                get(mount, false).starts_with("HTTP/1.1 200"))
                return SourceStart::kStreaming;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                sources_.erase(mount);
                return SourceStart::kExited;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return SourceStart::kTimedOut;
    }

    // False when Icecast has exited since it was started; how it ended is kept for errorLog().
    bool icecastAlive() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        pid_ = -1;
        noteExit(exitStatusOf(status), "after it had started");
        return false;
    }

    // Keeps how the last launch ended (`exitStatus` as exitStatusOf gives it), and says it on the
    // test's stderr with what the launch wrote.
    void noteExit(int exitStatus, const std::string& when) {
        const std::string how = exitStatus > 128 ? "ended by signal " + std::to_string(exitStatus - 128)
                                                 : "exited with status " + std::to_string(exitStatus);
        const std::string note = "icecast (launch " + std::to_string(launches_) + ", port " +
                                 std::to_string(port_) + ") " + how + " " + when;
        exitNotes_ += note + "\n";
        std::ifstream in(stderrPath(launches_));
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "IcecastServer: %s; its output:\n%s\n", note.c_str(),
                     output.empty() ? "(nothing)" : output.c_str());
    }

    std::string stderrPath(int launch) const {
        return dir_ + "/icecast-" + std::to_string(launch) + ".stderr.log";
    }

    static std::string randomSecret() {
        unsigned char bytes[18] = {};
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string secret;
        for (const unsigned char b : bytes) {
            secret.push_back(kDigits[b >> 4]);
            secret.push_back(kDigits[b & 15]);
        }
        return secret;
    }

    static std::string sanitized(const std::string& mount) {
        std::string out;
        for (const char c : mount)
            out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        return out;
    }

    static std::string percentEncoded(const std::string& text) {
        std::string out;
        for (const unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
                out.push_back(static_cast<char>(c));
            } else {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", c);
                out += escaped;
            }
        }
        return out;
    }

    static std::string base64(const std::string& text) {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < text.size(); i += 3) {
            uint32_t chunk = static_cast<uint8_t>(text[i]) << 16;
            if (i + 1 < text.size())
                chunk |= static_cast<uint8_t>(text[i + 1]) << 8;
            if (i + 2 < text.size())
                chunk |= static_cast<uint8_t>(text[i + 2]);
            out.push_back(kAlphabet[(chunk >> 18) & 63]);
            out.push_back(kAlphabet[(chunk >> 12) & 63]);
            out.push_back(i + 1 < text.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
            out.push_back(i + 2 < text.size() ? kAlphabet[chunk & 63] : '=');
        }
        return out;
    }

    // A GET on Icecast's port; the answer's header (and whatever body came with it in the first
    // read), empty on failure.
    std::string get(const std::string& target, bool asAdmin) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {};
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
            if (asAdmin)
                request += "Authorization: Basic " + base64("admin:" + adminPassword_) + "\r\n";
            request += "\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                char buffer[4096];
                while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 65536) {
                    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        break;
                    answer.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        close(fd);
        return answer;
    }

    // A source program's config in the folder, readable by its owner only; its path.
    std::string writeSourceConfig(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        return chmod(path.c_str(), 0600) == 0 ? path : std::string();
    }

    bool makeFolder() {
        char pattern[] = "/tmp/ondabar-icecast.XXXXXX";
        if (!mkdtemp(pattern))
            return false;
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/log");
        if (geteuid() != 0)
            return true;
        // Icecast refuses to run as root: it changes to its own account, which must own its folder.
        const passwd* user = getpwnam(kUser);
        const group* grp = getgrnam(kGroup);
        if (!user || !grp)
            return false;
        uid_ = user->pw_uid;
        gid_ = grp->gr_gid;
        for (const auto& path : {dir_, dir_ + "/log"})
            if (chown(path.c_str(), uid_, gid_) != 0)
                return false;
        return true;
    }

    void writeConfig(const std::vector<Mount>& mounts) const {
        std::ofstream conf(dir_ + "/icecast.xml", std::ios::trunc);
        conf << "<icecast>\n"
                "  <location>loopback</location>\n"
                "  <admin>test@localhost</admin>\n"
                "  <limits>\n"
                "    <clients>"
             << clientLimit_ << "</clients>\n"
             << "    <sources>8</sources>\n"
                "    <queue-size>524288</queue-size>\n"
                "    <client-timeout>30</client-timeout>\n"
                "    <header-timeout>15</header-timeout>\n"
                "    <source-timeout>10</source-timeout>\n"
                "    <burst-on-connect>1</burst-on-connect>\n"
                "    <burst-size>65535</burst-size>\n"
                "  </limits>\n"
                "  <authentication>\n"
                "    <source-password>"
             << sourcePassword_ << "</source-password>\n"
             << "    <relay-password>" << relayPassword_ << "</relay-password>\n"
             << "    <admin-user>admin</admin-user>\n"
             << "    <admin-password>" << adminPassword_ << "</admin-password>\n"
             << "  </authentication>\n"
                "  <hostname>127.0.0.1</hostname>\n"
                "  <listen-socket>\n"
                "    <port>"
             << port_ << "</port>\n"
             << "    <bind-address>127.0.0.1</bind-address>\n"
                "  </listen-socket>\n";
        conf << relaying_;
        for (const auto& mount : mounts) {
            conf << "  <mount type=\"normal\">\n    <mount-name>" << mount.name << "</mount-name>\n";
            if (mount.metadataInterval)
                conf << "    <mp3-metadata-interval>" << mount.metadataInterval
                     << "</mp3-metadata-interval>\n";
            conf << "  </mount>\n";
        }
        conf << "  <fileserve>1</fileserve>\n"
                "  <paths>\n"
                "    <basedir>"
             << dir_ << "</basedir>\n"
             << "    <logdir>" << dir_ << "/log</logdir>\n"
             << "    <webroot>/usr/share/icecast2/web</webroot>\n"
                "    <adminroot>/usr/share/icecast2/admin</adminroot>\n"
                "    <alias source=\"/\" destination=\"/status.xsl\"/>\n"
                "  </paths>\n"
                "  <logging>\n"
                "    <accesslog>access.log</accesslog>\n"
                "    <errorlog>error.log</errorlog>\n"
                // Information (3): the level of the line that says it may take connections.
                "    <loglevel>3</loglevel>\n"
                "  </logging>\n"
                "  <security>\n"
                "    <chroot>0</chroot>\n";
        if (geteuid() == 0)
            conf << "    <changeowner>\n      <user>" << kUser << "</user>\n      <group>" << kGroup
                 << "</group>\n    </changeowner>\n";
        conf << "  </security>\n"
                "</icecast>\n";
    }

    // Starts Icecast on its port and waits until it answers HTTP there; one that dies on the way
    // is started again (a few times).
    bool launch() {
        if (port_ == 0)
            return false;
        for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ++launches_;
            const std::uintmax_t logStart = errorLogSize();
            pid_ = spawnWithLog({binary_, "-c", dir_ + "/icecast.xml"}, stderrPath(launches_));
            if (pid_ <= 0)
                return false;
            int exitStatus = 0;
            const bool ready = waitUntilStatsReady(logStart, std::chrono::seconds(10), &exitStatus);
            const bool listening =
                ready && waitUntilListening(pid_, port_, std::chrono::seconds(10), &exitStatus);
            if (listening && answersHttp())
                return true;
            if (!listening && pid_ <= 0) {
                noteExit(exitStatus, "while it started");
            } else if (pid_ > 0) {
                // Still running but not ready or not serving: ended by its id, and started again.
                const auto status = endProcess(pid_, SIGTERM);
                exitNotes_ +=
                    "icecast (launch " + std::to_string(launches_) + ") " +
                    (ready ? "did not serve" : "did not log \"" + std::string(kStatsReadyLine) + "\"") +
                    " within 10 s; stopped" +
                    (status ? " (status " + std::to_string(*status) + ")" : std::string()) + "\n";
            } // else: it died once listening, noted by answersHttp
        }
        return false;
    }

    // Icecast 2.4 counts every connection it accepts in statistics that its first thread, the
    // statistics thread, creates when it starts running; a connection accepted before then makes
    // that thread crash (SIGSEGV) when it counts it, which a loaded machine, slow to run a new
    // thread, makes likely. So nothing connects before that thread has made them: before it has
    // said so in the error log, or (the line is lost when the thread runs before Icecast opens
    // its log) before it is seen asleep in its loop. When its threads cannot be read, there is
    // nothing to wait for. False when Icecast exits first (`exitStatus` set, as
    // waitUntilListening) or neither comes within `timeout`.
    bool waitUntilStatsReady(std::uintmax_t logStart, std::chrono::milliseconds timeout, int* exitStatus) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir_ + "/log/error.log");
            in.seekg(static_cast<std::streamoff>(logStart));
            const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (written.find(kStatsReadyLine) != std::string::npos)
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *exitStatus = exitStatusOf(status);
                return false;
            }
            if (const auto asleep = firstThreadAsleep(); !asleep || *asleep)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Whether the first thread Icecast started sleeps (in clock_nanosleep): its statistics thread
    // sleeps only in its loop, once it has made the statistics. nullopt when the thread's system
    // call cannot be read.
    std::optional<bool> firstThreadAsleep() const {
        // Thread ids are handed out in turn, wrapping at pid_max: the first thread is the one
        // whose id comes soonest after the process's own.
        long pidMax = 0;
        std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
        if (pidMax <= 0)
            return std::nullopt;
        const std::string task = "/proc/" + std::to_string(pid_) + "/task/";
        long first = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
            const long tid = std::atol(entry.path().filename().c_str());
            const auto after = [&](long id) { return (id - pid_ + pidMax) % pidMax; };
            if (tid > 0 && tid != pid_ && (first == 0 || after(tid) < after(first)))
                first = tid;
        }
        if (ec)
            return std::nullopt;
        if (first == 0)
            return false; // not started yet
        // "running", or the number of the call it is blocked in and its arguments.
        std::ifstream call(task + std::to_string(first) + "/syscall");
        std::string word;
        if (!(call >> word))
            return std::nullopt;
        return word == std::to_string(SYS_clock_nanosleep);
    }

    std::uintmax_t errorLogSize() const {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir_ + "/log/error.log", ec);
        return ec ? 0 : size;
    }

    // A whole HTTP answer from the port: the server is up, not just its listening socket (the
    // kernel accepts connections for a process that dies before it reads them). False when it
    // dies first (how is noted).
    bool answersHttp() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (get("/", false).starts_with("HTTP/"))
                return true;
            if (!icecastAlive())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string binary_;
    int launches_ = 0;
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string sourcePassword_;
    std::string adminPassword_;
    std::string relayPassword_;
    size_t clientLimit_ = 32;
    std::string relaying_; // the master-server settings of a relay, or empty
    std::map<std::string, pid_t> sources_;
    std::string exitNotes_; // how launches ended, one line each
};

} // namespace ondabar::testing
