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
    // The harness's folder belongs to Icecast's account, which its package makes.
    if (!IcecastServer::available())
        GTEST_SKIP() << "icecast2 is not installed";
    testing::TempFolder folder("ondabar-icecast-harness");
    // A stand-in that says something and ends by SIGSEGV at its first and third start (the first
    // start, and the first restart), and otherwise serves HTTP on its config's port: a few lines
    // of Perl, not Icecast, so that every launch counted is one the stand-in planned (Icecast
    // itself now and then dies while it starts on a loaded machine, and the harness then rightly
    // launches it once more). Like Icecast it logs that it may take connections, which the
    // harness waits for before it connects.
    const std::string count = folder.path("launches");
    const std::string standIn = folder.file("icecast-stand-in", "#!/bin/sh\ncount='" + count + "'\n" + R"sh(
n=$(cat "$count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$count"
if [ $n -eq 1 ] || [ $n -eq 3 ]; then echo "stand-in crashes at launch $n" >&2; kill -SEGV $$; fi
port=$(sed -n 's:.*<port>\([0-9]*\)</port>.*:\1:p' "$2")
logdir=$(sed -n 's:.*<logdir>\(.*\)</logdir>.*:\1:p' "$2")
echo "INFO stats/_stats_thread stats thread started" >> "$logdir/error.log"
exec perl -MIO::Socket::INET -e '
  my $server = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0],
                                     Listen => 16, ReuseAddr => 1) or die "listen: $!";
  while (my $client = $server->accept) {
    while (my $line = <$client>) { last if $line =~ /^\r?\n$/ }
    print $client "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    close $client;
  }' "$port"
)sh");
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
