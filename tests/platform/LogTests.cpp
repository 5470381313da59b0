#include "platform/Log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ondabar {
namespace {

struct Described {
    std::string description() const { return "described"; }
};

TEST(LogFormat, ConversionsTakeTheirArguments) {
    EXPECT_EQ(formatf("%d %ld %lld", 1, -2L, 3000000000LL), "1 -2 3000000000");
    EXPECT_EQ(formatf("%f", 1.5), "1.500000");
    EXPECT_EQ(formatf("%.2f|%5d|%-3d|", 2.0, 42, 7), "2.00|   42|7  |");
    EXPECT_EQ(formatf("%s and %@", "text", std::string("more")), "text and more");
    EXPECT_EQ(formatf("100%%"), "100%");
    EXPECT_EQ(formatf("%u %x", 7u, 255u), "7 ff");
}

TEST(LogFormat, ObjectsShowTheirTextForm) {
    const Described d;
    auto p = std::make_shared<Described>();
    std::shared_ptr<Described> none;
    EXPECT_EQ(formatf("%@ %@ %@", d, p, none), "described described (null)");
    EXPECT_EQ(formatf("%@ %@", true, 12), "true 12");
}

TEST(LogFormat, WrongOrMissingArgumentsNeverCrash) {
    // A string under %d and an integer under %s print as themselves, while %f turns the integer 3
    // into 3.000000.
    EXPECT_EQ(formatf("%d", "not a number"), "not a number");
    EXPECT_EQ(formatf("%s", 12), "12");
    EXPECT_EQ(formatf("%f", 3), "3.000000");
    EXPECT_EQ(formatf("%d %d", 1), "1 (missing)");
    EXPECT_EQ(formatf("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(formatf("trailing %"), "trailing %");
    EXPECT_EQ(formatf("%n %p", 1, 2), "1 2");
}

TEST(Log, ObserverSeesEveryLine) {
    std::string seen;
    // The line arrives as a view, so it is copied to outlast the callback.
    setLogObserver([&](std::string_view line) { seen = std::string(line); });
    logf("%s %@", "op", 42);
    // The observer refers to the local string, so it must be removed before the test returns.
    setLogObserver({});
    EXPECT_EQ(seen, "op 42");
}

// What a child process writes to stderr on a pseudo-terminal while it runs `body`.
template <typename Body> std::string stderrOnATerminal(Body body) {
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        body();
        _exit(0);
    }
    EXPECT_GT(pid, 0);
    std::string out;
    for (;;) {
        pollfd fd{terminal, POLLIN, 0};
        if (poll(&fd, 1, 10000) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0 && errno != EINTR)
            break; // EIO once the child has gone
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(Log, OnATerminalOnlyNoticesShowAndThenPrintably) {
    const std::string quiet = stderrOnATerminal([] {
        logf("a diagnostic line");
        noticef("a notice: %@", "\x1b]0;pwned\x07name");
    });
    EXPECT_EQ(quiet.find("diagnostic"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("a notice: \xEF\xBF\xBDname"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find('\x1b'), std::string::npos) << quiet;

    const std::string verbose = stderrOnATerminal([] {
        setLogVerbose(true);
        logf("a diagnostic line");
    });
    EXPECT_NE(verbose.find("a diagnostic line"), std::string::npos) << verbose;

    const std::string owned = stderrOnATerminal([] {
        setLogQuietOnTerminal(true);
        noticef("a notice");
    });
    EXPECT_EQ(owned.find("a notice"), std::string::npos) << owned;
}

} // namespace
} // namespace ondabar
