// The Icecast harness the live-stream tests stand on: an Icecast that dies while it starts is
// started again, on its port, and what it wrote is kept for the test's messages.

#include "tests/common/IcecastServer.h"
#include "tests/common/Loopback.h"
#include "tests/common/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ondabar {
namespace {

using testing::IcecastServer;

TEST(IcecastHarness, AnIcecastThatDiesWhileItStartsIsStartedAgain) {
    if (!IcecastServer::available())
        GTEST_SKIP() << "icecast2 is not installed";
    testing::TempFolder folder("ondabar-icecast-harness");
    // A stand-in that says something and ends by SIGSEGV at its first and third start (the first
    // start, and the first restart), and is Icecast otherwise.
    const std::string count = folder.path("launches");
    const std::string standIn =
        folder.file("icecast-stand-in", "#!/bin/sh\n"
                                        "n=$(cat '" +
                                            count +
                                            "' 2>/dev/null || echo 0)\n"
                                            "n=$((n + 1))\n"
                                            "echo $n > '" +
                                            count +
                                            "'\n"
                                            "if [ $n -eq 1 ] || [ $n -eq 3 ]; then echo \"stand-in crashes "
                                            "at launch $n\" >&2; kill -SEGV $$; fi\n"
                                            "exec " +
                                            std::string(IcecastServer::kBinary) + " \"$@\"\n");
    std::filesystem::permissions(standIn, std::filesystem::perms::owner_all);

    IcecastServer icecast(standIn);
    ASSERT_TRUE(icecast.start({{"/mp3", 8192}})) << icecast.errorLog();
    const uint16_t port = icecast.port();
    EXPECT_TRUE(testing::loopbackPortAnswers(port));
    ASSERT_TRUE(icecast.restart()) << icecast.errorLog();
    EXPECT_EQ(icecast.port(), port);
    EXPECT_TRUE(testing::loopbackPortAnswers(port));

    std::ifstream launches(count);
    int n = 0;
    launches >> n;
    EXPECT_EQ(n, 4);
    const std::string log = icecast.errorLog();
    EXPECT_NE(log.find("stand-in crashes at launch 1"), std::string::npos) << log;
    EXPECT_NE(log.find("stand-in crashes at launch 3"), std::string::npos) << log;
    EXPECT_NE(log.find("ended by signal 11 while it started"), std::string::npos) << log;
}

} // namespace
} // namespace ondabar
