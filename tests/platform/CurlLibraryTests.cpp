// libcurl is opened at run time: nothing maps it before the preload or the first HTTP open, a
// preload makes it ready on a thread of its own, and a library that cannot be loaded fails every
// open with a clear error instead of a crash. Each case that depends on the process-wide load runs
// in a fresh child process, whose mappings and loader are its own.

#include "platform/CurlLibrary.h"
#include "platform/Log.h"
#include "tests/common/ProcessMaps.h"
#include "tests/platform/HttpStreamRun.h"
#include "tests/support/HttpFaultServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace ondabar {
namespace {

using namespace std::chrono_literals;
using test::HttpFaultServer;
using test::Resource;

using testing::mapped;

// Exits the child with a line saying what went wrong.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        std::fflush(stderr);
        _exit(1);
    }
}

// The child's part of each case; a failed check exits it with a line saying what went wrong.
void preloadThenFetch() {
    check(!mapped("libcurl"), "nothing links libcurl");
    preloadCurl();
    preloadCurl(); // a second call starts nothing more
    waitForCurlPreload();
    check(mapped("libcurl"), "the wait ends with libcurl mapped");
    std::string error;
    check(curlLibrary(error) != nullptr, "the preloaded library loads: " + error);
    check(mapped("libcurl"), "the load maps libcurl");

    HttpFaultServer server;
    check(server.start(), "the fault server starts");
    const std::string body(100000, 'x');
    server.add("/song", Resource::file(body));
    StreamRun run(get(server.url("/song")));
    check(run.opened && run.waitUntilFinished(), "the transfer runs to its end");
    const std::string bytes = run.onLoop([&] { return run.client->bytes; });
    check(run.client->ended && bytes == body, "every byte arrives");
}

void openWithoutTheLibrary() {
    overrideCurlSoname("libcurl.so.0-absent");
    std::string logged;
    setLogObserver([&](std::string_view line) { logged += std::string(line) + "\n"; });
    preloadCurl(); // fails on its own thread: nothing may crash, the open still reports it
    for (int attempt = 0; attempt < 2; ++attempt) {
        StreamRun run(get("http://127.0.0.1:9/song"));
        const auto [status, text] = run.onLoop([&] {
            return std::pair{run.stream->status(), run.stream->errorText()};
        });
        check(!run.opened && status == StreamStatus::Error, "the open fails");
        check(text.starts_with("libcurl.so.0-absent could not be loaded: ") &&
                  text.find("cannot open shared object file") != std::string::npos,
              "the error names the library and the reason: " + text);
        check(run.waitUntilFinished(1s), "the client hears of the error");
    }
    setLogObserver({});
    check(logged.starts_with("libcurl.so.0-absent could not be loaded: ") &&
              logged.find('\n') == logged.size() - 1,
          "the failure is logged once, and nothing else: " + logged);
    waitForCurlPreload(); // as a program does before it exits: the preload thread is joined
}

class CurlLibrary : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CurlLibrary, IsMappedOnlyOnceAPreloadOrAnOpenAsksForIt) {
    EXPECT_EXIT(
        {
            preloadThenFetch();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CurlLibrary, AMissingLibraryFailsEveryOpenWithTheReason) {
    EXPECT_EXIT(
        {
            openWithoutTheLibrary();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CurlLibraryLoad, ALibraryWithoutTheFunctionsIsRefusedWhole) {
    // libm is a real library, already mapped, that has none of libcurl's functions.
    std::string error;
    EXPECT_EQ(loadCurl("libm.so.6", error), nullptr);
    EXPECT_EQ(error, "libm.so.6 could not be loaded: libm.so.6 has no curl_global_init");
    EXPECT_TRUE(std::string_view(configuredCurlSoname()).starts_with("libcurl.so."))
        << configuredCurlSoname();
}

} // namespace
} // namespace ondabar
