// The tray client's terminal menu as a process, asked for with `--tui` and reached by the tray
// mode's own fallback when the desktop has no status area (the offscreen platform has none): the
// client then restarts itself with `--tui` in the same process. Either way the menu shows and
// quits, and the process maps none of Qt's GUI libraries.

#include "tests/common/Loopback.h"
#include "tests/integration/TrayClientProcess.h"

namespace ondabar::integration {
namespace {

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

} // namespace
} // namespace ondabar::integration
