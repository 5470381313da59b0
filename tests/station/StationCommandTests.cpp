#include "StationTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ondabar::station {
namespace {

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
    const Case cases[] = {
        {"--help", 0, "Usage: ondabar-station [--music DIR | --demo] [--listen HOST:PORT]"},
        {"--version", 0, "ondabar-station 0."},
        {"--bogus", 2, "unknown argument: --bogus"},
        {"--listen", 2, "--listen needs HOST:PORT"},
        {"--listen 127.0.0.1", 2, "--listen needs HOST:PORT"},
        {"--listen 127.0.0.1:99999", 2, "--listen needs HOST:PORT"},
        {"--music", 2, "--music needs a folder"},
        {"--music /x --demo", 2, "exclude each other"},
        {"--music " + test::shellQuote((folder.path() / "missing").string()), 1, "No such file or directory"},
        {"--music " + test::shellQuote((folder.path() / "empty").string()), 1, "holds no audio files"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(test::runCommand(station() + " " + c.arguments + " 2>&1", &output), c.status)
            << c.arguments;
        EXPECT_NE(output.find(c.output), std::string::npos) << c.arguments << ": " << output;
    }
}

TEST(StationCommand, PrintsItsAddressServesAndStopsCleanlyOnSignals) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    test::TempFolder folder;
    fs::create_directories(folder.path() / "Rock");
    test::makeTone(folder.path() / "Rock" / "song.mp3", 0.3, 440);
    for (const int signal : {SIGTERM, SIGINT}) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const std::string music = folder.path().string();
            ::execl(ONDABAR_STATION_EXE, "ondabar-station", "--music", music.c_str(), "--listen",
                    "127.0.0.1:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            char buffer[256];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            line.append(buffer, static_cast<size_t>(got));
        }
        ::close(out[0]);
        const std::string prefix = "listening on http://127.0.0.1:";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        const std::string url = line.substr(prefix.size() - 17, line.find('\n') - prefix.size() + 17);
        const test::HttpAnswer answer = test::curlGet(url + "/j/app/radio/channels");
        EXPECT_EQ(answer.status, 200) << url;
        EXPECT_NE(answer.body.find("\"name\":\"Rock\""), std::string::npos) << answer.body;

        ::kill(pid, signal);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 500 && ended == 0; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == 0) {
                ::usleep(20000);
            }
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the station did not stop on signal " << signal;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signal;
    }
}

} // namespace
} // namespace ondabar::station
