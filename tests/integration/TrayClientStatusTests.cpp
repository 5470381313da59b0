// The tray client's terminal menu as a person sees it on a terminal (a pseudo-terminal read through
// a terminal emulator) against a radio service scripted on the fault server: what it shows before
// anything plays, a service it cannot reach, a channel past the ninth, names that carry escape
// sequences, and a screen redrawn in place.

#include "tests/common/Loopback.h"
#include "tests/integration/TrayClientProcess.h"
#include "tests/support/HttpFaultServer.h"

#include <nlohmann/json.hpp>

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;

// A radio service with the channels and songs a test names, and its audio, on the fault server.
class ScriptedService {
public:
    ScriptedService() { EXPECT_TRUE(server_.start()); }

    void setChannels(const std::vector<std::pair<std::string, std::string>>& idsAndNames) {
        nlohmann::json channels = nlohmann::json::array();
        for (const auto& [id, name] : idsAndNames)
            channels.push_back({{"channel_id", id}, {"name", name}, {"abbr_en", "x"}});
        server_.add("/j/app/radio/channels",
                    Resource::file(nlohmann::json{{"channels", channels}}.dump(), "application/json"));
    }
    // The song the service names for `channel`; `path` is served with `audio`'s bytes unless empty.
    void setSong(const std::string& channel, const std::string& path, const std::string& artist,
                 const std::string& title) {
        const nlohmann::json song = {{"url", path.rfind("http", 0) == 0 ? path : server_.url(path)},
                                     {"picture", server_.url("/p.png")},
                                     {"artist", artist},
                                     {"title", title}};
        server_.add("/j/app/radio/people?app_name=radio_android&channel=" + channel + "&type=n&version=100",
                    Resource::file(nlohmann::json{{"song", {song}}}.dump(), "application/json"));
    }
    void serveAudio(const std::string& path) {
        server_.add(path, Resource::file(readFile(fixturePath("mp3-cbr-id3.mp3"))));
    }
    std::string url() const { return server_.url(""); }
    // Requests of `path` that got some of its body.
    size_t served(const std::string& path) const {
        size_t count = 0;
        for (const auto& request : server_.requestsFor(path))
            count += request.bodyBytesSent > 0 ? 1 : 0;
        return count;
    }
    size_t requests(const std::string& path) const { return server_.requestsFor(path).size(); }

private:
    HttpFaultServer server_;
};

template <typename P> bool eventually(P&& predicate, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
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
