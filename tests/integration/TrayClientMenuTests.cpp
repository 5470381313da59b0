// The tray client's two faces as processes. The terminal menu, asked for with `--tui` and reached
// by the tray mode's own fallback when the desktop has no status area (the offscreen platform has
// none; the client then restarts itself with `--tui` in the same process): the menu shows and
// quits, and the process maps none of Qt's GUI libraries. The tray, under Xvfb with the trayer
// tray host: the status item from the tray module is embedded, opens its menu, and the menu's
// Quit ends the client.

#include "tests/common/Loopback.h"
#include "tests/integration/TrayClientProcess.h"

#include <sstream>
#include <thread>

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;

// The visible windows of class "ondabar" on `display`.
std::vector<std::string> clientWindows(const std::string& display) {
    const auto found = testing::runProcess({"xdotool", "search", "--onlyvisible", "--classname", "ondabar"},
                                           {{"DISPLAY", display}}, 30s);
    std::vector<std::string> windows;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            windows.push_back(line);
    return windows;
}

TEST(TrayClientMenu, TheTerminalMenuRunsWithoutQtsGuiLibraries) {
    struct Case {
        const char* name;
        bool askForTheTerminal;
    };
    for (const Case c : {Case{"--tui", true}, Case{"tray mode without a status area", false}}) {
        SCOPED_TRACE(c.name);
        TempFolder home;
        // No service answers: the menu shows all the same.
        TrayClient client(home, {"--service-url", testing::refusedUrl("")}, false, c.askForTheTerminal);
        ASSERT_TRUE(client.started());
        ASSERT_TRUE(client.waitForScreen("Quit")) << client.log();
        const std::vector<std::string> libraries = client.mappedLibraries();
        ASSERT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                                [](const std::string& name) { return name.starts_with("libQt6Core."); }))
            << "the maps of process " << client.pid() << " were not read";
        for (const std::string& name : libraries) {
            EXPECT_FALSE(name.starts_with("libQt6Gui") || name.starts_with("libQt6Widgets") ||
                         name.starts_with("ondabar-tray"))
                << name;
        }
        if (!c.askForTheTerminal) {
            EXPECT_NE(client.log().find("no status area"), std::string::npos) << client.log();
        }
        EXPECT_EQ(client.quit(), 0);
    }
}

TEST(TrayClientMenu, UnderATrayHostTheStatusItemFromTheTrayModuleOpensTheMenuThatQuits) {
    if (testing::runProcess({"sh", "-c", "command -v Xvfb && command -v trayer && command -v xdotool"})
            .exitStatus != 0)
        GTEST_SKIP() << "needs Xvfb, trayer and xdotool";
    TempFolder home;
    pid_t xvfb = testing::spawnWithLog({"sh", "-c",
                                        "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>\"$0\"",
                                        home.path("display")},
                                       home.path("xvfb.log"));
    ASSERT_TRUE(eventually([&] { return readFile(home.path("display")).ends_with('\n'); }, 60s));
    std::string display = ":" + readFile(home.path("display"));
    display.pop_back();
    pid_t trayer = testing::spawnWithLog({"env", "DISPLAY=" + display, "trayer", "--edge", "top", "--align",
                                          "right", "--widthtype", "request", "--height", "24"},
                                         home.path("trayer.log"));
    ASSERT_TRUE(eventually(
        [&] {
            return testing::runProcess({"xdotool", "search", "--classname", "panel"}, {{"DISPLAY", display}},
                                       30s)
                       .exitStatus == 0;
        },
        60s));
    {
        // No session bus: Qt embeds an XEmbed icon in the tray host.
        ChildProcess client({"sh", "-c", "printf '%s\\n' \"$$\" > \"$0\" && exec \"$@\"",
                             home.path("client.pid"), ONDABAR_APP_PATH, "--verbose", "--service-url",
                             testing::refusedUrl("")},
                            {{"DISPLAY", display},
                             {"XDG_CONFIG_HOME", home.path("config")},
                             {"XDG_CACHE_HOME", home.path("cache")},
                             {"ONDABAR_AUDIO_OUTPUT", "null"},
                             {"QT_QPA_PLATFORM", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt},
                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
        ASSERT_TRUE(client.started());
        ASSERT_TRUE(eventually([&] { return clientWindows(display).size() == 1; }, 60s)) << client.errors();
        const long pid = std::atol(readFile(home.path("client.pid")).c_str());
        const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
        EXPECT_NE(maps.find("/ondabar-tray.so"), std::string::npos);
        EXPECT_NE(maps.find("/libQt6Widgets.so"), std::string::npos);
        EXPECT_EQ(client.errors().find("terminal"), std::string::npos) << client.errors();

        // A right click on the icon opens the status menu: one more window of the client.
        const std::string icon = clientWindows(display).front();
        testing::runProcess({"xdotool", "mousemove", "--window", icon, "5", "5", "click", "3"},
                            {{"DISPLAY", display}}, 30s);
        ASSERT_TRUE(eventually([&] { return clientWindows(display).size() == 2; }, 60s)) << client.errors();
        // Up from the top wraps to the last entry, Quit; Return runs its command.
        testing::runProcess({"xdotool", "key", "Up", "Return"}, {{"DISPLAY", display}}, 30s);
        const auto status = client.waitForExit(60s);
        if (!status)
            client.signal(SIGTERM);
        EXPECT_EQ(status, 0) << "Quit in the tray's menu did not end the client\n" << client.errors();
    }
    testing::endProcess(trayer);
    testing::endProcess(xvfb);
}

} // namespace
} // namespace ondabar::integration
