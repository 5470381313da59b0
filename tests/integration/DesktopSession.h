#pragma once

// A desktop session of the test's own for the tray's StatusNotifierItem: an X server (Xvfb), a
// session bus (dbus-daemon with a configuration the test writes: no service is started on demand,
// so nothing runs that the test did not start), Xfce's settings daemon and its panel, whose status
// tray is the StatusNotifierItem watcher and host. Everything lives in the session's folder and
// stops by its process id at the end. `busctl` reads the bus.
//
// Thread contract: use from one thread (the test's).

#include "tests/common/Process.h"
#include "tests/integration/IntegrationSupport.h"

#include <string>
#include <thread>
#include <vector>

namespace ondabar::integration {

class DesktopSession {
public:
    static constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

    // True when the programs it needs are installed.
    static bool available() {
        return testing::runProcess(
                   {"sh", "-c",
                    std::string("command -v Xvfb && command -v xfce4-panel && command -v busctl && "
                                "command -v dbus-daemon && test -x ") +
                        kXfconfd})
                   .exitStatus == 0;
    }

    DesktopSession() {
        for (const char* folder : {"home", "config", "cache", "data", "runtime"})
            fs::create_directories(home_ / folder);
        fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        xvfb_ = testing::spawnWithLog({"sh", "-c",
                                       "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>\"$0\"",
                                       home_.path("display")},
                                      home_.path("xvfb.log"));
        busAddress_ = "unix:path=" + home_.path("bus");
        home_.file("bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>" +
                       busAddress_ +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                       "<allow own=\"*\"/></policy></busconfig>\n");
        bus_ = testing::spawnWithLog({"dbus-daemon", "--nofork", "--config-file=" + home_.path("bus.conf")},
                                     home_.path("bus.log"));
        if (!eventually([&] { return readFile(home_.path("display")).ends_with('\n'); }) ||
            !eventually([&] { return busctl({"list"}).exitStatus == 0; }))
            return;
        display_ = ":" + readFile(home_.path("display"));
        display_.pop_back();
        xfconfd_ = testing::spawnWithLog(withEnvironment({kXfconfd}), home_.path("xfconfd.log"));
        panel_ = testing::spawnWithLog(withEnvironment({"xfce4-panel", "--disable-wm-check"}),
                                       home_.path("panel.log"));
        ready_ = eventually(
            [&] { return busctl({"list"}).out.find("org.kde.StatusNotifierWatcher") != std::string::npos; },
            std::chrono::seconds(30));
    }
    ~DesktopSession() {
        testing::endProcess(panel_);
        testing::endProcess(xfconfd_);
        testing::endProcess(bus_);
        testing::endProcess(xvfb_);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The panel's watcher is on the bus.
    bool ready() const { return ready_; }
    std::string logs() const {
        return "panel: " + readFile(home_.path("panel.log")) + "\nbus: " + readFile(home_.path("bus.log"));
    }

    // The session's environment for a program of the test (prefixes `argv` with env).
    std::vector<std::string> withEnvironment(std::vector<std::string> argv) const {
        std::vector<std::string> command = {"env",
                                            "-u",
                                            "WAYLAND_DISPLAY",
                                            "-u",
                                            "QT_QPA_PLATFORM",
                                            "DISPLAY=" + display_,
                                            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                            "HOME=" + home_.path("home"),
                                            "XDG_CONFIG_HOME=" + home_.path("config"),
                                            "XDG_CACHE_HOME=" + home_.path("cache"),
                                            "XDG_DATA_HOME=" + home_.path("data"),
                                            "XDG_RUNTIME_DIR=" + home_.path("runtime")};
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }
    const std::string& display() const { return display_; }
    // XDG_CONFIG_HOME of the session's programs (the client's preferences are under ondabar/).
    fs::path configFolder() const { return home_ / "config"; }
    const std::string& busAddress() const { return busAddress_; }

    // busctl on the session's bus.
    testing::ProcessResult busctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"busctl", "--address=" + busAddress_});
        return testing::runProcess(arguments, {}, std::chrono::seconds(20));
    }
    // A property of an object on the bus as busctl prints it ("s \"Active\"").
    std::string property(const std::string& service, const std::string& path, const std::string& interface,
                         const std::string& name) const {
        std::string out = busctl({"get-property", service, path, interface, name}).out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The first bus name that starts with `prefix`, or empty.
    std::string nameStartingWith(const std::string& prefix) const {
        const std::string out = busctl({"list", "--no-legend"}).out;
        const size_t at = out.find(prefix);
        return at == std::string::npos ? std::string() : out.substr(at, out.find(' ', at) - at);
    }

    template <typename P>
    static bool eventually(P&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + timeout;
        while (!predicate()) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    TempFolder home_;
    std::string display_;
    std::string busAddress_;
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    pid_t xfconfd_ = -1;
    pid_t panel_ = -1;
    bool ready_ = false;
};

} // namespace ondabar::integration
