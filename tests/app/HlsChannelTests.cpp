// A channel whose songs are HLS playlists: the tray client hands the playlist's URL to the real
// engine, which plays it (nginx serving what ffmpeg made, the null output).

#include "tests/app/AppFixture.h"
#include "tests/app/RecordingPlayer.h"
#include "tests/common/NginxServer.h"
#include "tests/integration/HlsTestSupport.h"

#include <cstdlib>

namespace ondabar::test {
namespace {

// Plays a song whose URL is an HLS playlist through the whole client. SetUp turns generated audio
// into a playlist with segments of about one second, serves the folder with nginx and makes the
// scripted song answer name that playlist. The test then launches the client, presses play and
// watches the log for the state change.
class HlsChannel : public AppFixture {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the steps below run only when the tools they need are
        // installed.
        if (!hlstest::haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        if (!testing::NginxServer::available())
            GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
        ASSERT_TRUE(media.ffmpeg(hlstest::chirp(3) +
                                 " -c:a aac -b:a 64k -f hls -hls_time 1 "
                                 "-hls_playlist_type vod -hls_segment_filename 's%d.ts' song.m3u8"));
        ASSERT_TRUE(nginx.start("    location / { root " + media.dir().string() + "; }\n"))
            << nginx.errorLog();
        ::setenv("ONDABAR_AUDIO_OUTPUT", "null", 1);
        const QString url = QString::fromStdString(nginx.baseUrl() + "/song.m3u8");
        // The URL is captured by value because the handler is called after SetUp has returned.
        songAnswer = [url](const ScriptedHttpServer::Request&) {
            const QJsonObject song{{"url", url}, {"picture", ""}, {"artist", "HLS"}, {"title", "Live"}};
            return ScriptedHttpServer::json(
                QJsonDocument(QJsonObject{{"song", QJsonArray{song}}}).toJson(QJsonDocument::Compact));
        };
    }
    // The environment belongs to the whole process, so the setting would otherwise reach later
    // tests.
    void TearDown() override { ::unsetenv("ONDABAR_AUDIO_OUTPUT"); }

    hlstest::MediaFolder media;
    testing::NginxServer nginx;
};

TEST_F(HlsChannel, ASongThatIsAnHlsPlaylistPlays) {
    auto recording = std::make_shared<RecordingPlayer>();
    launchWithoutBus(server.baseUrl(), recording);
    // Waiting runs the event loop, which the client needs to get its URL; play is pressed only
    // after that.
    ASSERT_TRUE(waitUntil([&] { return DefConfig::sharedInstance().getUrl().has_value(); }));
    delegate->play();
    const auto playing = [&] {
        // Matching the end of the line fixes the new state and leaves the previous one open.
        for (const auto& line : log.lines())
            if (line.starts_with("stateChanged:") && line.ends_with(" to 3"))
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(playing, 20000));
    ASSERT_FALSE(recording->played.empty());
    EXPECT_EQ(recording->played.front(), nginx.baseUrl() + "/song.m3u8");
    EXPECT_FALSE(log.containsPrefix("unexpectedError"));
}

} // namespace
} // namespace ondabar::test
