// The tray client's terminal menu as a person sees it on a terminal (a pseudo-terminal read through
// a terminal emulator) against a radio service scripted on the fault server: what it shows before
// anything plays, a service it cannot reach, a channel past the ninth, names that carry escape
// sequences, and a screen redrawn in place.

#include "tests/common/Loopback.h"
#include "tests/integration/ScriptedService.h"
#include "tests/integration/TrayClientProcess.h"

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;

// A station on a port nothing listens on: the song line says why there is no sound while the
// player keeps trying.
TEST(TrayClientStatus, ADeadStationSaysWhyAndKeepsTrying) {
    TempFolder home;
    ScriptedService service;
    service.setChannels({{"1", "Dead Station"}});
    service.setSong("1", testing::refusedUrl("/live"), "Dead Station", "Live");
    TrayClient client(home, {"--service-url", service.url()});
    ASSERT_TRUE(client.waitForScreen("Press Play")) << client.screen();
    client.press('p');
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitForScreen("    Dead Station: connection refused - retrying\n")) << client.screen();
    std::printf("[ measured ] the dead station's reason on screen %.2f s after Play\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count());
    EXPECT_TRUE(client.everShown("Connecting to Dead Station..."));
    EXPECT_NE(client.screen().find("\nDead Station: connection refused - retrying\n"), std::string::npos)
        << "the status line";
    EXPECT_NE(client.screen().find("Pause"), std::string::npos); // it still tries to play
    EXPECT_EQ(client.quit(), 0);
}

// A song the service names that is not there (404): shown with its reason, then passed over for
// the next song the service names, which plays.
TEST(TrayClientStatus, ASongTheServiceCannotGiveIsSkippedWithItsReason) {
    TempFolder home;
    ScriptedService service;
    service.setChannels({{"1", "Uno"}});
    service.setSong("1", "/gone.mp3", "Nobody", "Gone");
    service.serveAudio("/good.mp3");
    TrayClient client(home, {"--service-url", service.url()});
    ASSERT_TRUE(client.waitForScreen("Press Play")) << client.screen();
    ASSERT_TRUE(eventually([&] {
        return readFile(home.path("config/ondabar/preferences.json")).find("gone.mp3") != std::string::npos;
    }));
    service.setSong("1", "/good.mp3", "Somebody", "Good");
    client.press('p');
    ASSERT_TRUE(client.waitForEverShown("Uno: HTTP 404 Not Found - skipped")) << client.output();
    ASSERT_TRUE(client.waitForScreen("Playing: Somebody - [Good]")) << client.screen();
    EXPECT_GE(service.served("/good.mp3"), 1u);
    EXPECT_EQ(client.quit(), 0);
}

TEST(TrayClientStatus, AServiceItCannotReachIsShownWithTheReason) {
    TempFolder home;
    TrayClient client(home, {"--service-url", testing::refusedUrl("")});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitForScreen("cannot reach the radio service: connection refused"))
        << client.screen();
    std::printf("[ measured ] the reason on screen %.2f s after the start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(client.quit(), 0);
}

// A first run shows "Press Play"; the next run shows the song it saved and plays that one first,
// without asking the service for another.
TEST(TrayClientStatus, WhatTheMenuShowsBeforeAnythingPlaysIsWhatPlayStarts) {
    TempFolder home;
    ScriptedService service;
    service.setChannels({{"1", "Uno"}});
    service.setSong("1", "/first.mp3", "Nova Brass", "Morning Tide");
    service.serveAudio("/first.mp3");
    service.serveAudio("/second.mp3");
    {
        TrayClient client(home, {"--service-url", service.url()});
        ASSERT_TRUE(client.waitForScreen("Press Play")) << client.screen();
        ASSERT_TRUE(eventually([&] {
            return readFile(home.path("config/ondabar/preferences.json")).find("first.mp3") !=
                   std::string::npos;
        }));
        EXPECT_EQ(client.quit(), 0);
    }
    // The service would name another song now.
    service.setSong("1", "/second.mp3", "Other", "Song");
    const size_t asked = service.requests("/j/app/radio/people");
    TrayClient client(home, {"--service-url", service.url()});
    ASSERT_TRUE(client.waitForScreen("Nova Brass - [Morning Tide]")) << client.screen();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service.requests("/j/app/radio/people"), asked) << "the launch asked for another song";
    EXPECT_NE(client.screen().find("Nova Brass - [Morning Tide]"), std::string::npos) << client.screen();
    client.press('p');
    ASSERT_TRUE(eventually([&] { return service.served("/first.mp3") >= 1; })) << client.log();
    ASSERT_TRUE(client.waitForScreen("Playing: Nova Brass - [Morning Tide]")) << client.screen();
    EXPECT_EQ(service.served("/second.mp3"), 0u);
    EXPECT_EQ(client.quit(), 0);
}

TEST(TrayClientStatus, ATwelfthChannelIsChosenAndPlayed) {
    TempFolder home;
    ScriptedService service;
    std::vector<std::pair<std::string, std::string>> channels;
    for (int i = 1; i <= 12; ++i) {
        const std::string id = std::to_string(i);
        channels.push_back({id, "Station " + id});
        service.setSong(id, "/s" + id + ".mp3", "Station " + id, "Live");
        service.serveAudio("/s" + id + ".mp3");
    }
    service.setChannels(channels);
    TrayClient client(home, {"--service-url", service.url()});
    ASSERT_TRUE(client.waitForScreen("Press Play")) << client.screen();
    ASSERT_TRUE(client.chooseChannel(12, "Station 12")) << client.screen();
    ASSERT_TRUE(client.waitForScreen("Playing: Station 12 - [Live]")) << client.screen();
    EXPECT_GE(service.served("/s12.mp3"), 1u);
    EXPECT_EQ(service.served("/s1.mp3"), 0u);
    client.press('h');
    EXPECT_TRUE(client.waitForScreen("12 \u2713 Station 12")) << client.screen();
    EXPECT_EQ(client.quit(), 0);
}

// The service's names and titles come from outside: an escape sequence in them must not set the
// terminal's title, clear or colour it, and a line break must not split the menu.
TEST(TrayClientStatus, EscapeSequencesFromTheServiceNeverReachTheTerminal) {
    TempFolder home;
    ScriptedService service;
    const std::string hostile = "\x1b]0;pwned\x07\x1b[2J\x1b[31m";
    service.setChannels({{"1", hostile + "Red FM"}, {"2", "Two\r\nLines"}});
    service.setSong("1", "/red.mp3", hostile + "Artist", "Title\nNext line");
    service.serveAudio("/red.mp3");
    TrayClient client(home, {"--service-url", service.url()});
    ASSERT_TRUE(client.waitForScreen("Press Play")) << client.screen();
    client.press('p');
    ASSERT_TRUE(client.waitForScreen("\uFFFD\uFFFD\uFFFDArtist - [Title Next line]")) << client.screen();
    client.press('h');
    ASSERT_TRUE(client.waitForScreen("2   Two Lines")) << client.screen();
    EXPECT_NE(client.screen().find("1 \u2713 \uFFFD\uFFFD\uFFFDRed FM"), std::string::npos)
        << client.screen();
    EXPECT_TRUE(client.terminalTitles().empty()) << client.terminalTitles().front();
    const std::string out = client.output();
    EXPECT_EQ(out.find("\x1b]"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[31m"), std::string::npos);
    EXPECT_EQ(out.find("pwned\x07"), std::string::npos);
    EXPECT_TRUE(client.scrollback().empty());
    EXPECT_EQ(client.quit(), 0);
}

// On a terminal the menu is redrawn in place: one screen whatever happened, nothing pushed into
// the scrollback, and the user's screen back at the end. Elsewhere it writes the menu once and
// then the lines that changed.
TEST(TrayClientStatus, TheMenuIsRedrawnInPlaceOnATerminalAndLineByLineElsewhere) {
    TempFolder home;
    ScriptedService service;
    service.setChannels({{"1", "Uno"}, {"2", "Due"}});
    service.setSong("1", "/uno.mp3", "Artist", "Uno song");
    service.setSong("2", "/due.mp3", "Artist", "Due song");
    service.serveAudio("/uno.mp3");
    service.serveAudio("/due.mp3");
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    for (const bool onATerminal : {true, false}) {
        SCOPED_TRACE(onATerminal ? "terminal" : "pipe");
        TempFolder runHome;
        TrayClient client(runHome, {"--service-url", service.url()}, false, true, onATerminal);
        ASSERT_TRUE(client.waitForScreen("Press Play")) << client.screen();
        client.press('p');
        ASSERT_TRUE(client.waitForScreen("Playing: Artist - [Uno song]")) << client.screen();
        ASSERT_TRUE(client.chooseChannel(2, "Due")) << client.output();
        ASSERT_TRUE(client.waitForScreen("Playing: Artist - [Due song]")) << client.screen();
        if (onATerminal) {
            const std::string screen = client.screen();
            EXPECT_EQ(count(screen, "Ondabar\n"), 1u) << screen;
            EXPECT_EQ(count(screen, "[q]"), 1u) << screen;
            EXPECT_TRUE(client.scrollback().empty()) << client.scrollback().front();
            EXPECT_EQ(client.quit(), 0);
            EXPECT_TRUE(eventually([&] { return client.screen().find("[q]") == std::string::npos; }, 10s))
                << "the user's screen is not back";
        } else {
            // The whole menu once; after it only what changed, one line each.
            const std::string out = client.output();
            EXPECT_EQ(count(out, "[q]"), 1u) << out;
            EXPECT_EQ(count(out, "Ondabar\n"), 1u) << out;
            EXPECT_GE(count(out, "Playing: Artist - [Uno song]\n"), 1u) << out;
            EXPECT_EQ(out.find('\x1b'), std::string::npos);
            EXPECT_EQ(client.quit(), 0);
        }
    }
}

} // namespace
} // namespace ondabar::integration
