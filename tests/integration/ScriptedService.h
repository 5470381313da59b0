#pragma once

// A radio service for the tray client's whole-system tests, scripted on the fault server: the
// channels and the song of each channel a test names (the channel list and next-song answers as
// JSON), and the songs' audio (a small MP3 fixture) at the paths the test names.
//
// Thread contract: set it up from the test's thread; the server answers on threads of its own.

#include "tests/integration/IntegrationSupport.h"
#include "tests/support/HttpFaultServer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace ondabar::integration {

// A radio service with the channels and songs a test names, and its audio, on the fault server.
class ScriptedService {
public:
    ScriptedService() { EXPECT_TRUE(server_.start()); }

    void setChannels(const std::vector<std::pair<std::string, std::string>>& idsAndNames) {
        nlohmann::json channels = nlohmann::json::array();
        for (const auto& [id, name] : idsAndNames)
            channels.push_back({{"channel_id", id}, {"name", name}, {"abbr_en", "x"}});
        server_.add("/j/app/radio/channels",
                    test::Resource::file(nlohmann::json{{"channels", channels}}.dump(), "application/json"));
    }
    // The song the service names for `channel`; `path` is served with `audio`'s bytes unless empty.
    void setSong(const std::string& channel, const std::string& path, const std::string& artist,
                 const std::string& title) {
        const nlohmann::json song = {{"url", path.rfind("http", 0) == 0 ? path : server_.url(path)},
                                     {"picture", server_.url("/p.png")},
                                     {"artist", artist},
                                     {"title", title}};
        server_.add("/j/app/radio/people?app_name=radio_android&channel=" + channel + "&type=n&version=100",
                    test::Resource::file(nlohmann::json{{"song", {song}}}.dump(), "application/json"));
    }
    void serveAudio(const std::string& path) {
        server_.add(path, test::Resource::file(readFile(fixturePath("mp3-cbr-id3.mp3"))));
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
    test::HttpFaultServer server_;
};

} // namespace ondabar::integration
