/*
 * Runs the built station program as a separate process and judges it from outside, by exit status,
 * printed text and HTTP answers. Command lines that end at once go through the shell and are
 * checked for status and message. The serving tests start a StationProcess, take the address it
 * printed, fetch the channel list from there, and then stop it with a signal and check its exit
 * status.
 */
#include "StationTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace ondabar::station {
namespace {

// Quoted because the result is pasted into a shell command, where a space in the path would split
// it.
std::string station() {
    return test::shellQuote(ONDABAR_STATION_EXE);
}

TEST(StationCommand, ArgumentsAndBadFoldersGiveClearAnswers) {
    test::TempFolder folder;
    fs::create_directories(folder.path() / "empty");
    struct Case {
        std::string arguments;
        int status;
        const char* output;
    };
    // The status tells the kinds of outcome apart: 0 for help and version, 2 for a command line
    // that is wrong in itself, 1 for a well-formed one whose folder can't be served. Port 99999
    // counts as a bad argument, as it is above 65535.
    const Case cases[] = {
        {"--help", 0, "Usage: ondabar-station [--music DIR | --demo] [--listen HOST:PORT]"},
        {"--version", 0, "ondabar-station 0."},
        {"--bogus", 2, "unknown argument: --bogus"},
        {"--listen", 2, "--listen needs HOST:PORT"},
        {"--listen 127.0.0.1", 2, "--listen needs HOST:PORT"},
        {"--listen 127.0.0.1:99999", 2, "--listen needs HOST:PORT"},
        {"--music", 2, "--music needs a folder"},
        {"--music /x --demo", 2, "exclude each other"},
        {"--public-url ftp://x", 2, "--public-url needs an http or https URL"},
        {"--public-url", 2, "--public-url needs an http or https URL"},
        {"--behind-proxy --music /x", 2, "--behind-proxy needs --public-url"},
        {"--music " + test::shellQuote((folder.path() / "missing").string()), 1, "No such file or directory"},
        {"--music " + test::shellQuote((folder.path() / "empty").string()), 1, "holds no audio files"},
    };
    for (const Case& c : cases) {
        std::string output;
        // The redirection merges standard error into the output, so the text is found whichever
        // stream it was written to.
        EXPECT_EQ(test::runCommand(station() + " " + c.arguments + " 2>&1", &output), c.status)
            << c.arguments;
        EXPECT_NE(output.find(c.output), std::string::npos) << c.arguments << ": " << output;
    }
}

using test::StationProcess;

TEST(StationCommand, PrintsItsAddressServesAndStopsCleanlyOnSignals) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    test::TempFolder folder;
    fs::create_directories(folder.path() / "Rock");
    test::makeTone(folder.path() / "Rock" / "song.mp3", 0.3, 440);
    // Each signal gets a process of its own, since the first one ends with its signal.
    for (const int signal : {SIGTERM, SIGINT}) {
        // Port 0 lets the system pick a free port, so the test can't collide with another server.
        StationProcess process(ONDABAR_STATION_EXE,
                               {"--music", folder.path().string(), "--listen", "127.0.0.1:0"}, folder.path());
        const std::string url = process.url();
        EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << process.firstLine();
        // The printed address must carry the port really in use, not the 0 that was asked for.
        EXPECT_NE(url, "http://127.0.0.1:0");
        const test::HttpAnswer answer = test::curlGet(url + "/j/app/radio/channels");
        EXPECT_EQ(answer.status, 200) << url;
        EXPECT_NE(answer.body.find("\"name\":\"Rock\""), std::string::npos) << answer.body;
        EXPECT_EQ(process.stop(signal), 0) << "signal " << signal;
    }
}

TEST(StationCommand, DemoIsMadeInTheCacheOnceAndServed) {
    test::TempFolder cache;
    // Both runs share one cache folder, so the second starts with the demo and its .complete
    // marker already there and must serve the same channels.
    for (int run = 0; run < 2; ++run) {
        StationProcess process(ONDABAR_STATION_EXE, {"--demo"}, cache.path());
        const std::string url = process.url();
        // Without an address there is nothing to fetch, so the test stops and shows what the
        // program printed instead.
        ASSERT_FALSE(url.empty()) << process.firstLine();
        const test::HttpAnswer answer = test::curlGet(url + "/j/app/radio/channels");
        EXPECT_EQ(answer.status, 200);
        for (const char* name : {"Dawn Chorus", "Night Shift", "Sunday Drive"}) {
            EXPECT_NE(answer.body.find(name), std::string::npos) << answer.body;
        }
        EXPECT_TRUE(fs::exists(cache.path() / "ondabar" / "demo" / ".complete"));
        EXPECT_EQ(process.stop(SIGTERM), 0);
    }
}

} // namespace
} // namespace ondabar::station
