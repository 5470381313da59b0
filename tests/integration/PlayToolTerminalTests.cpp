// ondabar-play on a terminal, as a person runs it (a pseudo-terminal read through a terminal
// emulator): its one line with the clock, the progress bar and the labelled level meter, quiet
// unless asked (no diagnostic lines), and q ending it with its own exit status.

#include "tests/integration/IntegrationSupport.h"

namespace ondabar::integration {
namespace {

using namespace std::chrono_literals;

ChildProcess::Terminal wholeTerminal() {
    ChildProcess::Terminal terminal;
    terminal.stderrToo = true;
    return terminal;
}

TEST(PlayToolTerminal, TheLineShowsTheClockAProgressBarAndALabelledMeterAndQQuitsWithItsStatus) {
    TempFolder folder;
    const std::string song = folder.file("song.wav", wavBytes(44100 * 8));
    ChildProcess play({ONDABAR_PLAY_PATH, "--output", "null", song}, {{"TERM", "xterm"}}, wholeTerminal());
    ASSERT_TRUE(eventually([&] { return play.terminalScreen().find("00:01 / 00:08") != std::string::npos; }))
        << play.terminalScreen();
    const std::string screen = play.terminalScreen();
    EXPECT_NE(screen.find("Playing " + song), std::string::npos) << screen;
    EXPECT_NE(screen.find("00:01 / 00:08 [="), std::string::npos) << screen;
    EXPECT_NE(screen.find("  level |"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" dB"), std::string::npos) << screen;
    play.writeInput("q");
    EXPECT_EQ(play.waitForExit(20s), 5);
    // Diagnostics stay in the system log.
    const std::string out = play.output();
    EXPECT_EQ(out.find("SCHED_RR"), std::string::npos) << out;
    EXPECT_EQ(out.find("priority"), std::string::npos) << out;
    EXPECT_EQ(out.find("dealloc"), std::string::npos) << out;
}

TEST(PlayToolTerminal, DiagnosticLinesOnlyWithVerbose) {
    TempFolder folder;
    const std::string song = folder.file("song.wav", wavBytes(44100 / 2));
    ChildProcess play({ONDABAR_PLAY_PATH, "--verbose", "--output", "null", song}, {{"TERM", "xterm"}},
                      wholeTerminal());
    ASSERT_EQ(play.waitForExit(30s), 0) << play.output();
    EXPECT_NE(play.output().find("playback thread"), std::string::npos) << play.output();
}

} // namespace
} // namespace ondabar::integration
