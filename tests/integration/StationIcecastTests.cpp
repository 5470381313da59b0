// The station publishing its channels to a real Icecast 2 (the master), a second Icecast relaying
// every mount of the master, and our player listening to the relay: each channel's songs come in
// the order the station sent them, with their titles, and go on across a restart of the master
// (the relay and the station both connect again). The source password never shows.
#include "tests/common/IcecastServer.h"
#include "tests/common/Process.h"
#include "tests/common/TempFolder.h"
#include "tests/integration/IntegrationSupport.h"
#include "tests/integration/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#if defined(ONDABAR_STATION_PATH) && defined(ONDABAR_PLAY_PATH)

namespace ondabar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::IcecastServer;

constexpr const char* kPrefix = "ondabar";

// The status of a GET of `url` (http://127.0.0.1:PORT/PATH), 0 when there is no answer.
int httpStatus(const std::string& url) {
    const size_t portAt = url.find(':', 7) + 1;
    const size_t pathAt = url.find('/', portAt);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(portAt, pathAt - portAt))));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + url.substr(pathAt) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        answer.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    }
    ::close(fd);
    return answer.size() > 12 && answer.starts_with("HTTP/1.") ? std::atoi(answer.c_str() + 9) : 0;
}

// The titles the station announced on `mount`, in order, from its log lines
// ("icecast: http://source@HOST:PORT/MOUNT plays "TITLE"").
std::vector<std::string> publishedTitles(const std::string& log, const std::string& mount) {
    std::vector<std::string> titles;
    const std::string marker = mount + " plays \"";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        titles.push_back(log.substr(start, log.find('"', start) - start));
    }
    return titles;
}

// The titles the player announced for `url`, in order, a title repeated right after itself once.
std::vector<std::string> playedTitles(const std::string& events, const std::string& url) {
    std::vector<std::string> titles;
    const std::string marker = "{\"event\":\"streamTitle\",\"id\":\"" + url + "\",\"title\":\"";
    for (size_t at = events.find(marker); at != std::string::npos; at = events.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        std::string title = events.substr(start, events.find('"', start) - start);
        if (titles.empty() || titles.back() != title) {
            titles.push_back(std::move(title));
        }
    }
    return titles;
}

// True when `played` is `published` in its order with nothing added (songs may be missing only
// where the player was not connected).
bool isInOrder(const std::vector<std::string>& played, const std::vector<std::string>& published) {
    size_t next = 0;
    for (const std::string& title : played) {
        while (next < published.size() && published[next] != title) {
            ++next;
        }
        if (next == published.size()) {
            return false;
        }
        ++next;
    }
    return true;
}

std::string join(const std::vector<std::string>& titles) {
    std::string text;
    for (const std::string& title : titles) {
        text += "[" + title + "] ";
    }
    return text;
}

class StationOnIcecast : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IcecastServer::available()) {
            GTEST_SKIP() << "icecast2 (or ffmpeg) is not installed: install Debian's icecast2 package";
        }
        // Two channels of short songs, each title its own.
        for (const auto& [channel, count] : {std::pair{"Alpha", 3}, std::pair{"Beta", 2}}) {
            fs::create_directories(folder_.path() / "music" / channel);
            for (int i = 1; i <= count; ++i) {
                const std::string path =
                    (folder_.path() / "music" / channel / ("song" + std::to_string(i) + ".mp3")).string();
                ASSERT_TRUE(testing::makeChirp(
                    path, "-c:a libmp3lame -b:a 128k -t 5 -metadata artist=" + std::string(channel) +
                              " -metadata title=Song" + std::to_string(i)))
                    << path;
            }
        }
        ASSERT_TRUE(master_.start({})) << master_.errorLog();
        relay_.relayFrom(master_);
        ASSERT_TRUE(relay_.start({})) << relay_.errorLog();
    }

    std::string icecastUrl() const {
        return "http://source@127.0.0.1:" + std::to_string(master_.port()) + "/" + kPrefix;
    }
    std::string passwordFile() {
        const fs::path path = folder_.path() / "icecast-password";
        std::ofstream(path) << master_.sourcePassword() << "\n";
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path.string();
    }
    std::unique_ptr<integration::ChildProcess>
    startStation(std::vector<std::string> extra,
                 const std::map<std::string, std::optional<std::string>>& env = {}) {
        std::vector<std::string> argv = {
            ONDABAR_STATION_PATH, "--music",     (folder_.path() / "music").string(),
            "--listen",           "127.0.0.1:0", "--verbose",
            "--icecast",          icecastUrl()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto station = std::make_unique<integration::ChildProcess>(argv, env);
        EXPECT_TRUE(station->waitForOutput("listening on", 60s)) << station->errors();
        return station;
    }
    // Waits until `condition` holds. An Icecast that died meanwhile (Icecast 2.4 crashes now and
    // then on a loaded machine) is started again, as its service manager would: the station and
    // the relay finding it again is part of what is tested.
    bool waitWithIcecasts(const std::function<bool()>& condition, std::chrono::seconds limit) {
        return testing::waitUntil(
            [&] {
                master_.restartIfExited();
                relay_.restartIfExited();
                return condition();
            },
            limit);
    }
    // Waits until the player has announced `count` titles of `url`.
    bool waitForTitles(const integration::ChildProcess& player, const std::string& url, size_t count,
                       std::chrono::seconds limit) {
        return waitWithIcecasts([&] { return playedTitles(player.output(), url).size() >= count; }, limit);
    }

    testing::TempFolder folder_;
    IcecastServer master_;
    IcecastServer relay_;
};

TEST_F(StationOnIcecast, ThePlayerOnTheRelayHearsTheSongsInOrderAcrossARestartOfTheMaster) {
    auto station = startStation({"--icecast-password-file", passwordFile()});
    const std::string first = relay_.url(std::string("/") + kPrefix + "-1");
    const std::string second = relay_.url(std::string("/") + kPrefix + "-2");
    // The relay learns of the master's mounts within its update interval.
    ASSERT_TRUE(waitWithIcecasts([&] { return httpStatus(first) == 200 && httpStatus(second) == 200; }, 60s))
        << relay_.errorLog() << station->errors();
    integration::ChildProcess playFirst({ONDABAR_PLAY_PATH, "--events", "jsonl", "--output", "null", first});
    integration::ChildProcess playSecond(
        {ONDABAR_PLAY_PATH, "--events", "jsonl", "--output", "null", second});
    ASSERT_TRUE(waitForTitles(playFirst, first, 3, 90s)) << playFirst.output() << playFirst.errors();
    ASSERT_TRUE(waitForTitles(playSecond, second, 2, 90s)) << playSecond.output() << playSecond.errors();
    const size_t beforeRestart = playedTitles(playFirst.output(), first).size();

    ASSERT_TRUE(master_.restart()) << master_.errorLog();
    ASSERT_TRUE(waitForTitles(playFirst, first, beforeRestart + 2, 120s))
        << "the player plays on across the restart\n"
        << playFirst.output() << playFirst.errors() << relay_.errorLog();
    EXPECT_FALSE(playFirst.waitForExit(0ms).has_value()) << playFirst.errors();

    const std::string log = station->errors();
    for (const auto& [player, url, mount] :
         {std::tuple{&playFirst, first, std::string("/") + kPrefix + "-1"},
          std::tuple{&playSecond, second, std::string("/") + kPrefix + "-2"}}) {
        const std::vector<std::string> published = publishedTitles(log, mount);
        const std::vector<std::string> played = playedTitles(player->output(), url);
        EXPECT_TRUE(isInOrder(played, published))
            << "played " << join(played) << "\npublished " << join(published);
        EXPECT_EQ(player->output().find("\"event\":\"unexpectedError\""), std::string::npos)
            << player->output();
    }
    EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find("trying again"), std::string::npos) << "the station noticed the restart\n" << log;
    EXPECT_EQ(log.find(master_.sourcePassword()), std::string::npos) << log;

    playFirst.signal(SIGTERM);
    playSecond.signal(SIGTERM);
    station->signal(SIGTERM);
    EXPECT_EQ(station->waitForExit(30s), std::optional<int>(0));
}

// The password from the environment: overwritten in the station's environment (the process list's
// view of it), absent from its command line and its log, also when Icecast refuses it.
TEST_F(StationOnIcecast, ThePasswordNeverShows) {
    const std::string wrong = "wrong-" + master_.sourcePassword();
    auto station = startStation({}, {{"ONDABAR_ICECAST_PASSWORD", wrong}});
    ASSERT_TRUE(station->waitForErrors("trying again", 60s)) << station->errors();
    const pid_t pid = station->pid();
    for (const char* file : {"cmdline", "environ"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find(wrong), std::string::npos) << file;
    }
    station->signal(SIGTERM);
    EXPECT_EQ(station->waitForExit(30s), std::optional<int>(0));
    EXPECT_EQ(station->errors().find(wrong), std::string::npos) << station->errors();

    // A URL with the password in it is refused, without repeating it.
    const testing::ProcessResult refused = testing::runProcess(
        {ONDABAR_STATION_PATH, "--music", (folder_.path() / "music").string(), "--icecast",
         "http://source:" + wrong + "@127.0.0.1:" + std::to_string(master_.port()) + "/" + kPrefix});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_NE(refused.err.find("must not carry the password"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(wrong), std::string::npos) << refused.err;
}

} // namespace
} // namespace ondabar

#endif
