// ondabar-play against servers that answer in ways meant to hurt: it ends what cannot be played
// with its error at once, and never asks again and again.

#include "tests/common/Process.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;

testing::ProcessResult play(std::vector<std::string> args) {
    args.insert(args.begin(), ONDABAR_PLAY_PATH);
    return testing::runProcess(args, {}, 60s);
}

// A master playlist whose one variant is its own URL, as an .m3u8 URL (the HLS source from the
// start) and without the extension (found to be HLS by its first bytes).
TEST(HostileServer, AMasterPlaylistThatNamesItselfIsAnErrorAfterAFewRequests) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    for (const char* path : {"/self.m3u8", "/self"}) {
        SCOPED_TRACE(path);
        server.add(path,
                   Resource::file("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n" + server.url(path) + "\n",
                                  "application/vnd.apple.mpegurl"));
        const size_t before = server.requests().size();
        const auto run = play({"--output", "null", "--fast", "--events", "jsonl", server.url(path)});
        EXPECT_EQ(run.exitStatus, 4) << run.err;
        EXPECT_NE(run.out.find("\"event\":\"unexpectedError\""), std::string::npos) << run.out;
        EXPECT_LE(server.requests().size() - before, 3u);
    }
}

} // namespace
} // namespace ondabar
