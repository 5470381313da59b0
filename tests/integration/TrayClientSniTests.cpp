// The tray client on a desktop whose panel hosts StatusNotifierItems (Xfce's, in a session of the
// test's own): its item says what the client does in Status, IconName and ToolTip, read back over
// D-Bus as the panel reads them, and its menu (com.canonical.dbusmenu) shows the channels as radio
// items and runs the commands the panel sends.

#include "tests/common/Eventually.h"
#include "tests/common/Loopback.h"
#include "tests/integration/DesktopSession.h"
#include "tests/integration/ScriptedService.h"

#include <nlohmann/json.hpp>

#include <map>

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The client in its tray mode on the session's desktop, with its item found on the bus.
class SniClient {
public:
    SniClient(const DesktopSession& desktop, const std::vector<std::string>& arguments)
        : desktop_(desktop)
        , process_(command(desktop, arguments), {{"ONDABAR_AUDIO_OUTPUT", "null"}}) {
        eventually(
            [&] { return !(service_ = desktop_.nameStartingWith("org.kde.StatusNotifierItem-")).empty(); },
            20s);
    }
    ~SniClient() {
        if (process_.started() && !process_.waitForExit(0ms)) {
            process_.signal(SIGTERM);
            process_.waitForExit(10s);
        }
    }

    const std::string& service() const { return service_; }
    std::string property(const std::string& name) const {
        return desktop_.property(service_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
    }
    bool waitForProperty(const std::string& name, const std::string& value) const {
        return eventually([&] { return property(name).find(value) != std::string::npos; }, 20s);
    }
    // The menu's entries by label, at every depth: their id and properties.
    std::map<std::string, std::pair<int, json>> menu() const {
        const auto answer =
            desktop_.busctl({"--json=short", "call", service_, "/MenuBar", "com.canonical.dbusmenu",
                             "GetLayout", "iias", "--", "0", "-1", "0"});
        std::map<std::string, std::pair<int, json>> entries;
        const json parsed = json::parse(answer.out, nullptr, false);
        if (parsed.is_discarded())
            return entries;
        walk(parsed["data"][1], entries);
        return entries;
    }
    // Sends the click the panel sends when an entry is chosen.
    void click(const std::string& label) const {
        const auto entries = menu();
        const auto found = entries.find(label);
        ASSERT_NE(found, entries.end()) << label;
        const auto answer =
            desktop_.busctl({"call", service_, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu",
                             std::to_string(found->second.first), "clicked", "s", "", "0"});
        ASSERT_EQ(answer.exitStatus, 0) << answer.err;
    }
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        return process_.waitForExit(timeout);
    }
    // The mouse wheel over the item, as the panel reports it.
    void scroll(int delta) const {
        const auto answer =
            desktop_.busctl({"call", service_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                             "is", "--", std::to_string(delta), "vertical"});
        ASSERT_EQ(answer.exitStatus, 0) << answer.err;
    }
    std::string log() const { return process_.errors(); }

private:
    static std::vector<std::string> command(const DesktopSession& desktop,
                                            const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {ONDABAR_APP_PATH, "--verbose"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return desktop.withEnvironment(argv);
    }
    static void walk(const json& node, std::map<std::string, std::pair<int, json>>& entries) {
        // A node is [id, {name: {type, data}}, [{type, data: node}...]].
        const json& properties = node[1];
        if (properties.contains("label"))
            entries[properties["label"]["data"].get<std::string>()] = {node[0].get<int>(), properties};
        for (const json& child : node[2])
            walk(child["data"], entries);
    }

    const DesktopSession& desktop_;
    ChildProcess process_;
    std::string service_;
};

TEST(TrayClientSni, TheItemSaysWhatTheClientDoesAndItsMenuDrawsTheChoiceAsRadioItems) {
    if (!DesktopSession::available())
        GTEST_SKIP()
            << "needs Xvfb, xfce4-panel (Debian's xfce4-panel, which brings xfconf), dbus-daemon and busctl";
    DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    {
        // A service it cannot reach: a problem, in every part.
        SniClient client(desktop, {"--service-url", testing::refusedUrl("")});
        ASSERT_FALSE(client.service().empty()) << client.log();
        ASSERT_TRUE(client.waitForProperty("Status", "NeedsAttention")) << client.log();
        EXPECT_EQ(client.property("IconName"), "s \"ondabar-problem\"");
        EXPECT_EQ(client.property("AttentionIconName"), "s \"ondabar-problem\"");
        EXPECT_NE(client.property("ToolTip").find(
                      "\"Ondabar\" \"cannot reach the radio service: connection refused\""),
                  std::string::npos)
            << client.property("ToolTip");
        EXPECT_NE(desktop
                      .property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
                      .find(client.service()),
                  std::string::npos);
        client.click("Quit");
        EXPECT_EQ(client.waitForExit(20s), 0) << client.log();
    }

    ScriptedService service;
    {
        // A dead station: the problem form while the player keeps trying.
        service.setChannels({{"1", "Dead Station"}});
        service.setSong("1", testing::refusedUrl("/live"), "Dead Station", "Live");
        SniClient client(desktop, {"--service-url", service.url()});
        ASSERT_FALSE(client.service().empty()) << client.log();
        ASSERT_TRUE(eventually([&] { return client.menu().count("Press Play") == 1; })) << client.log();
        client.click("Play");
        ASSERT_TRUE(client.waitForProperty("ToolTip", "\"Dead Station: connection refused - retrying\""))
            << client.property("ToolTip") << client.log();
        EXPECT_EQ(client.property("IconName"), "s \"ondabar-problem\"");
        EXPECT_EQ(client.property("Status"), "s \"NeedsAttention\"");
        client.click("Quit");
        EXPECT_EQ(client.waitForExit(20s), 0) << client.log();
    }
    // A fresh start with channels that play (the dead station's list is forgotten).
    std::filesystem::remove(desktop.configFolder() / "ondabar" / "preferences.json");
    service.setChannels({{"1", "Uno"}, {"2", "Due"}});
    service.setSong("1", "/uno.mp3", "Artist", "Uno song");
    service.setSong("2", "/due.mp3", "Artist", "Due song");
    service.serveAudio("/uno.mp3");
    service.serveAudio("/due.mp3");
    SniClient client(desktop, {"--service-url", service.url()});
    ASSERT_FALSE(client.service().empty()) << client.log();
    ASSERT_TRUE(client.waitForProperty("ToolTip", "\"Ondabar\" \"Idle\"")) << client.property("ToolTip");
    EXPECT_EQ(client.property("Status"), "s \"Active\"");
    EXPECT_EQ(client.property("IconName"), "s \"ondabar-idle\"");
    ASSERT_TRUE(eventually([&] { return client.menu().count("Uno") == 1; })) << client.log();
    auto entries = client.menu();
    for (const char* channel : {"Uno", "Due"}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(entries[channel].second["toggle-type"]["data"], "radio");
    }
    EXPECT_EQ(entries["Uno"].second["toggle-state"]["data"], 1);
    EXPECT_EQ(entries["Due"].second["toggle-state"]["data"], 0);
    EXPECT_EQ(entries["Notify on new song"].second["toggle-type"]["data"], "checkmark");
    EXPECT_EQ(entries["Play"].second["shortcut"]["data"], json::parse(R"([["p"]])"));
    EXPECT_EQ(entries["Press Play"].second["enabled"]["data"], false);

    client.click("Play");
    ASSERT_TRUE(client.waitForProperty("ToolTip", "\"Playing: Artist - [Uno song]\"")) << client.log();
    EXPECT_EQ(client.property("IconName"), "s \"ondabar-playing\"");
    EXPECT_EQ(client.property("Status"), "s \"Active\"");

    client.click("Due");
    ASSERT_TRUE(client.waitForProperty("ToolTip", "\"Playing: Artist - [Due song]\"")) << client.log();
    entries = client.menu();
    EXPECT_EQ(entries["Due"].second["toggle-state"]["data"], 1);
    EXPECT_EQ(entries["Uno"].second["toggle-state"]["data"], 0);
    client.click("Pause");
    ASSERT_TRUE(client.waitForProperty("IconName", "ondabar-idle")) << client.log();
    EXPECT_NE(client.property("ToolTip").find("\"Paused: Artist - [Due song]\""), std::string::npos);
    client.click("Quit");
    EXPECT_EQ(client.waitForExit(20s), 0) << client.log();
}

// The wheel over the item steps the volume, which the menu shows (and keeps for the next start).
TEST(TrayClientSni, TheMouseWheelOverTheItemStepsTheVolume) {
    if (!DesktopSession::available())
        GTEST_SKIP()
            << "needs Xvfb, xfce4-panel (Debian's xfce4-panel, which brings xfconf), dbus-daemon and busctl";
    DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    ScriptedService service;
    service.setChannels({{"1", "Uno"}});
    service.setSong("1", "/uno.mp3", "Artist", "Uno song");
    service.serveAudio("/uno.mp3");
    SniClient client(desktop, {"--service-url", service.url()});
    ASSERT_FALSE(client.service().empty()) << client.log();
    ASSERT_TRUE(testing::eventually([&] { return client.menu().count("Volume (100 %)") == 1; }))
        << client.log();
    client.scroll(-120); // one notch towards the user: quieter
    client.scroll(-120);
    ASSERT_TRUE(testing::eventually([&] { return client.menu().count("Volume (90 %)") == 1; }))
        << client.log();
    client.scroll(60); // half a notch (a fine wheel), then the other half
    client.scroll(60);
    EXPECT_TRUE(testing::eventually([&] { return client.menu().count("Volume (95 %)") == 1; }))
        << client.log();
    client.click("Quit");
    EXPECT_EQ(client.waitForExit(20s), 0) << client.log();
}

} // namespace
} // namespace ondabar::integration
