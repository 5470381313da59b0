// The station behind a real nginx, configured by the site file the repository ships: the radio
// API through the proxy, the files sent by nginx (ranges and 416 included), nothing outside the
// library, and a song that plays through the proxy exactly as it decodes from the file.

#include "StationTestSupport.h"
#include "httpserver/HttpRequestHead.h"
#include "tests/common/NginxServer.h"
#include "tests/common/PcmComparison.h"
#include "tests/common/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <map>
#include <set>

namespace fs = std::filesystem;
using nlohmann::json;

namespace ondabar::station {
namespace {

using ondabar::testing::NginxServer;

// nginx keeps connections open; the raw exchanges read until the server closes.
const std::string kClose = "Connection: close";

std::string peopleTarget(const std::string& channel) {
    return "/j/app/radio/people?app_name=radio_android&channel=" + channel + "&type=n&version=100";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The shipped site file with this test's station address and music folder, cut into what goes
// before the server block (the upstream) and the server block's own directives (without the
// listen and server_name lines, which the harness writes).
struct Site {
    std::string httpExtra;
    std::string serverBody;
};
Site loadSite(uint16_t stationPort, const fs::path& musicRoot) {
    std::string text = test::readFile(ONDABAR_NGINX_SITE);
    text = replaceAll(text, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(stationPort));
    text = replaceAll(text, "alias /srv/music/;", "alias " + fs::canonical(musicRoot).string() + "/;");
    const size_t server = text.find("\nserver {");
    const size_t end = text.rfind('}');
    if (server == std::string::npos || end == std::string::npos || end < server) {
        return {};
    }
    Site site;
    site.httpExtra = text.substr(0, server);
    std::string body = text.substr(server + 9, end - server - 9);
    std::string kept;
    for (size_t start = 0; start < body.size();) {
        const size_t lineEnd = std::min(body.find('\n', start), body.size());
        const std::string line = body.substr(start, lineEnd - start);
        if (line.find("listen ") == std::string::npos && line.find("server_name ") == std::string::npos) {
            kept += line + "\n";
        }
        start = lineEnd + 1;
    }
    site.serverBody = kept;
    return site;
}

class BehindProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg()) {
            GTEST_SKIP() << "ffmpeg is needed to make the test library";
        }
        if (!NginxServer::available()) {
            GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
        }
        library_ = std::make_unique<test::TestLibrary>();
        // The station's port is chosen first: nginx's upstream names it, and the station's public
        // URL names nginx.
        const uint16_t stationPort = ondabar::testing::freeLoopbackPort();
        const Site site = loadSite(stationPort, library_->root);
        ASSERT_FALSE(site.serverBody.empty()) << "the site file has a server block";
        ASSERT_TRUE(nginx_.start(site.serverBody, site.httpExtra)) << nginx_.errorLog();
        station_ = std::make_unique<test::StationProcess>(
            ONDABAR_STATION_EXE,
            std::vector<std::string>{"--music", library_->root.string(), "--listen",
                                     "127.0.0.1:" + std::to_string(stationPort), "--behind-proxy",
                                     "--public-url", nginx_.baseUrl()},
            library_->folder.path().string());
        stationUrl_ = station_->url();
        ASSERT_EQ(stationUrl_, "http://127.0.0.1:" + std::to_string(stationPort)) << station_->firstLine();
    }

    void TearDown() override {
        if (station_) {
            EXPECT_EQ(station_->stop(SIGTERM), 0);
        }
    }

    // Every song of a channel, by the URL the station hands out, and the file each one is.
    std::map<std::string, fs::path> songsOf(const std::string& channel, size_t count) {
        std::map<std::string, fs::path> songs;
        for (int i = 0; i < 60 && songs.size() < count; ++i) {
            const test::HttpAnswer answer = test::curlGet(nginx_.baseUrl() + peopleTarget(channel));
            EXPECT_EQ(answer.status, 200) << answer.body;
            const std::string url = json::parse(answer.body)["song"][0]["url"];
            songs[url] = fileBehind(url);
        }
        EXPECT_EQ(songs.size(), count);
        return songs;
    }

    // The file the station points nginx to for `url` (asked of the station directly).
    fs::path fileBehind(const std::string& url) {
        EXPECT_EQ(url.rfind(nginx_.baseUrl(), 0), 0u) << url;
        const test::HttpAnswer direct = test::curlGet(stationUrl_ + url.substr(nginx_.baseUrl().size()));
        EXPECT_EQ(direct.status, 200);
        EXPECT_TRUE(direct.body.empty()) << "the station sends no file bytes itself";
        const std::string location = direct.header("x-accel-redirect");
        EXPECT_EQ(location.rfind("/internal-library/", 0), 0u) << location;
        return library_->root / ondabar::http::percentDecode(location.substr(18), false);
    }

    std::unique_ptr<test::TestLibrary> library_;
    NginxServer nginx_;
    std::unique_ptr<test::StationProcess> station_;
    std::string stationUrl_;
};

TEST_F(BehindProxyTest, TheApiAnswersAndNginxSendsTheFiles) {
    const test::HttpAnswer channels = test::curlGet(nginx_.baseUrl() + "/j/app/radio/channels");
    ASSERT_EQ(channels.status, 200) << channels.body;
    EXPECT_EQ(channels.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(channels.body)["channels"].size(), 5u);

    std::set<std::string> pictures;
    for (const auto& [url, file] : songsOf("1", 3)) {
        const test::HttpAnswer audio = test::curlGet(url);
        ASSERT_EQ(audio.status, 200) << url;
        EXPECT_TRUE(audio.body == test::readFile(file)) << url << " is " << file;
        EXPECT_NE(audio.header("server").find("nginx"), std::string::npos) << "nginx sent it";
        EXPECT_EQ(audio.header("accept-ranges"), "bytes");
        const std::string expectedType = file.extension() == ".wav" ? "audio/wav" : "audio/mpeg";
        EXPECT_EQ(audio.header("content-type"), expectedType) << "the station's type is kept";
        const json song = json::parse(test::curlGet(nginx_.baseUrl() + peopleTarget("1")).body)["song"][0];
        if (!std::string(song["picture"]).empty()) {
            pictures.insert(song["picture"]);
        }
    }
    ASSERT_EQ(pictures.size(), 1u) << "Alpha's songs share its cover";
    const test::HttpAnswer cover = test::curlGet(*pictures.begin());
    EXPECT_EQ(cover.status, 200);
    EXPECT_EQ(cover.header("content-type"), "image/jpeg");
    EXPECT_EQ(cover.body, library_->coverBytes);
    EXPECT_EQ(fileBehind(*pictures.begin()), library_->root / "Alpha" / "cover.jpg");

    // Live streams pass through as the station sends them.
    const test::HttpAnswer live =
        test::rawExchange(nginx_.port(), "GET /live/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          std::chrono::seconds(30), test::ReadUntil::kHead);
    EXPECT_EQ(live.statusLine, "ICY 200 OK");
}

TEST_F(BehindProxyTest, RangesAnd416ComeFromNginx) {
    const auto songs = songsOf("2", 2);
    const auto& [url, file] = *songs.begin();
    const std::string bytes = test::readFile(file);
    const std::string size = std::to_string(bytes.size());
    const std::string target = url.substr(nginx_.baseUrl().size());

    const test::HttpAnswer part = test::rawGet(nginx_.port(), target, {"Range: bytes=10-19", kClose});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 10-19/" + size);
    EXPECT_EQ(part.body, bytes.substr(10, 10));
    const test::HttpAnswer tail = test::curlGet(url, "100-");
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == bytes.substr(100));
    const test::HttpAnswer past = test::rawGet(nginx_.port(), target, {"Range: bytes=" + size + "-", kClose});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("content-range"), "bytes */" + size);

    // The station itself answers the same request with the hand-over only.
    const uint16_t stationPort =
        static_cast<uint16_t>(std::stoi(stationUrl_.substr(stationUrl_.rfind(':') + 1)));
    const test::HttpAnswer direct = test::rawGet(stationPort, target, {"Range: bytes=10-19"});
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.header("content-length"), "0");
    EXPECT_FALSE(direct.header("x-accel-redirect").empty());
}

TEST_F(BehindProxyTest, NothingOutsideTheLibraryIsServed) {
    const std::string secret = test::readFile(library_->outsideFile);
    const std::string outside = library_->outsideFile.string();
    const std::string targets[] = {
        "/audio/../../secret.mp3",
        "/audio/..%2F..%2Fsecret.mp3",
        "/audio/%2e%2e%2f%2e%2e%2fsecret.mp3",
        "/audio/" + outside,
        "/picture/../Alpha/cover.jpg",
        "/Music/Alpha/a1.mp3",
        "/audio/Alpha/a1.mp3",
        "/internal-library/Alpha/a1.mp3",
        "/internal-library/../secret.mp3",
        "/internal-library/Gamma/outside.mp3",
        "/internal-library/%2e%2e/secret.mp3",
    };
    for (const std::string& target : targets) {
        const test::HttpAnswer answer = test::rawGet(nginx_.port(), target, {kClose});
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.body.find(secret.substr(0, 64)), std::string::npos) << target;
    }

    // A song swapped for a link after the scan: the station refuses it.
    const auto alpha = songsOf("1", 3);
    const auto& [swappedUrl, swappedFile] = *alpha.begin();
    fs::remove(swappedFile);
    fs::create_symlink(library_->outsideFile, swappedFile);
    EXPECT_EQ(test::curlGet(swappedUrl).status, 404);
    // A folder swapped for a link: the station's check of the file passes, nginx refuses the path.
    bool sawFolderSwap = false;
    for (const auto& [url, file] : songsOf("2", 2)) {
        if (file.parent_path().filename() != "deep") {
            continue;
        }
        sawFolderSwap = true;
        const fs::path elsewhere = library_->folder.path() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::copy_file(library_->outsideFile, elsewhere / file.filename());
        fs::rename(file.parent_path(), library_->folder.path() / "deep-moved");
        fs::create_symlink(elsewhere, file.parent_path());
        const test::HttpAnswer answer = test::curlGet(url);
        EXPECT_EQ(answer.status, 404) << url;
        EXPECT_NE(answer.body, secret);
    }
    EXPECT_TRUE(sawFolderSwap);
}

TEST_F(BehindProxyTest, SongsPlayThroughNginxSampleExactly) {
#ifndef ONDABAR_PLAY_EXE
    GTEST_SKIP() << "ondabar-play is not built in this configuration";
#else
    // Alpha holds two MP3s (one with blanks in its name, which the hand-over encodes) and a WAV.
    using ondabar::testing::frameCount;
    for (const auto& [url, file] : songsOf("1", 3)) {
        const fs::path wav = library_->folder.path() / "played.wav";
        // An offline render: exactly the decoded audio, however the bytes arrive.
        const auto played = ondabar::testing::runProcess(
            {ONDABAR_PLAY_EXE, "--output", "wav:" + wav.string(), "--fast", "--give-up-after", "20", url},
            {{"XDG_CACHE_HOME", (library_->folder.path() / "cache").string()}});
        ASSERT_EQ(played.exitStatus, 0) << played.out << played.err;
        const auto expected = ondabar::testing::ffmpegDecode(file.string());
        const auto rendered = ondabar::testing::readWavSamples(wav.string());
        ASSERT_GT(frameCount(expected), 20000u) << file;
        if (file.extension() == ".wav") {
            // PCM has nothing to trim: the render is the file's samples as a whole.
            EXPECT_EQ(frameCount(rendered), frameCount(expected)) << file;
            EXPECT_EQ(
                ondabar::testing::matchingFrames(rendered, 0, expected, 0, ondabar::testing::equalSample),
                frameCount(expected))
                << file;
            continue;
        }
        // ffmpeg trims an MP3's encoder delay and padding, the engine plays them: the render holds
        // all of ffmpeg's decode at one alignment (within the rounding in which two decoders
        // differ), with no more than the codec's delay before it and its padding after it.
        constexpr size_t kMp3Frame = 1152;
        const auto at =
            ondabar::testing::locate(rendered, expected, 2 * kMp3Frame, ondabar::testing::sameSample);
        ASSERT_GE(at.offsetFrames, 0) << file << ": no alignment";
        EXPECT_EQ(at.matchedFrames, frameCount(expected))
            << file << ": first difference at frame " << at.matchedFrames;
        EXPECT_LE(frameCount(rendered),
                  static_cast<size_t>(at.offsetFrames) + frameCount(expected) + 2 * kMp3Frame)
            << file;
    }
#endif
}

} // namespace
} // namespace ondabar::station
