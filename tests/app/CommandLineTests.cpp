// The tray client's command line: the parser's table of cases, and the program itself for what
// only the whole process shows (exit statuses, the launch-at-login option end to end).

#include "app/CommandLine.h"
#include "app/LaunchAtLogin.h"
#include "app/platform/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/common/Process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ondabar::test {
namespace {

// Checks command line handling at two levels. Two tests call parseCommandLine in this process: one
// walks a table whose rows pair arguments with an expected exit status and a piece of text, the
// other reads parsed values back. The last test starts the built program with XDG_CONFIG_HOME
// pointing into a temporary folder, then reads the autostart entry and the preferences file found
// there. Its steps depend on their order, since each run meets the files left by the run before
// it.
struct ParseCase {
    std::vector<const char*> arguments; // after the program name
    int exitStatus;                     // -1: runs
    const char* inOutput;               // a piece of stdout or stderr (empty: no check)
};

TEST(CommandLine, OptionsUsageErrorsHelpAndVersion) {
    const ParseCase cases[] = {
        {{}, -1, ""},
        {{"--demo", "--tui", "--verbose"}, -1, ""},
        {{"--service-url", "http://radio.example:8080/"}, -1, ""},
        {{"--service-url=https://radio.example"}, -1, ""},
        {{"--launch-at-login", "on"}, -1, ""},
        {{"--launch-at-login=off", "--verbose"}, -1, ""},
        {{"--help"}, 0, "Usage: ondabar [options]\n"},
        {{"-h"}, 0, "--launch-at-login <on|off>"},
        {{"--demo", "--help"}, 0, "Terminal menu keys:"},
        {{"--version"}, 0, "ondabar 1.2.3\n"},
        {{"--bogus"}, 2, "ondabar: Unknown option 'bogus'.\nTry 'ondabar --help' for more information.\n"},
        {{"-x"}, 2, "Unknown option 'x'"},
        {{"extra"}, 2, "unexpected argument 'extra'"},
        {{"--service-url"}, 2, "Missing value after '--service-url'"},
        {{"--service-url="}, 2, "--service-url needs a URL"},
        {{"--service-url", "a", "--service-url", "b"}, 2, "given more than once"},
        {{"--demo", "--service-url", "http://h"}, 2, "exclude each other"},
        {{"--demo=yes"}, 2, "Unexpected value after '--demo'"},
        {{"--launch-at-login"}, 2, "Missing value"},
        {{"--launch-at-login", "yes"}, 2, "needs 'on' or 'off', not 'yes'"},
        {{"--launch-at-login", "on", "--demo"}, 2, "takes no other options"},
        {{"--demo", "--stations", "my.m3u"}, -1, ""},
        {{"--stations"}, 2, "Missing value after '--stations'"},
        {{"--stations="}, 2, "--stations needs a file"},
        {{"--stations", "a.m3u", "--service-url", "http://h"}, 2, "excludes --service-url"},
        {{"--stations", "a.m3u", "--launch-at-login", "on"}, 2, "takes no other options"},
        {{"--add-station", "http://radio.example/live", "--name", "Radio"}, -1, ""},
        {{"--add-station", "http://radio.example/live", "--stations", "my.m3u"}, -1, ""},
        {{"--name", "Radio"}, 2, "--name goes with --add-station"},
        {{"--add-station", "http://radio.example/live", "--tui"}, 2, "adds the station and leaves"},
        {{"--find", "jazz"}, -1, ""},
        {{"--find", "jazz", "--tag", "swing", "--country", "DE"}, -1, ""},
        {{"--find", " "}, 2, "--find needs a text"},
        {{"--tag", "swing"}, 2, "--tag and --country go with --find"},
        {{"--find", "jazz", "--demo"}, 2, "prints what the directory has and leaves"},
    };
    for (const ParseCase& c : cases) {
        QStringList arguments{QStringLiteral("/usr/bin/ondabar")};
        for (const char* a : c.arguments) {
            arguments << QString::fromUtf8(a);
        }
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const CommandLineResult result = parseCommandLine(arguments, QStringLiteral("1.2.3"));
        if (c.exitStatus < 0) {
            EXPECT_TRUE(result.arguments.has_value());
            EXPECT_TRUE(result.out.isEmpty() && result.err.isEmpty());
            continue;
        }
        ASSERT_FALSE(result.arguments.has_value());
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // Help and version go to stdout, errors to stderr, never both.
        const QString& printed = c.exitStatus == 0 ? result.out : result.err;
        EXPECT_TRUE((c.exitStatus == 0 ? result.err : result.out).isEmpty());
        EXPECT_TRUE(printed.contains(QString::fromUtf8(c.inOutput))) << printed.toStdString();
    }
}

// Reads the parsed values, which the table above leaves unchecked, including those of options that
// were not given.
TEST(CommandLine, ValuesReachTheArguments) {
    const CommandLineResult result = parseCommandLine(
        {QStringLiteral("ondabar"), QStringLiteral("--tui"), QStringLiteral("--service-url=http://h:1")},
        QStringLiteral("1"));
    ASSERT_TRUE(result.arguments);
    EXPECT_TRUE(result.arguments->tui);
    EXPECT_FALSE(result.arguments->demo);
    EXPECT_EQ(result.arguments->serviceUrl, QStringLiteral("http://h:1"));
    EXPECT_FALSE(result.arguments->launchAtLogin.has_value());
    EXPECT_TRUE(result.arguments->stationsFile.isEmpty());

    const CommandLineResult stations = parseCommandLine(
        {QStringLiteral("ondabar"), QStringLiteral("--stations"), QStringLiteral("/home/u/radio.pls")},
        QStringLiteral("1"));
    ASSERT_TRUE(stations.arguments);
    EXPECT_EQ(stations.arguments->stationsFile, QStringLiteral("/home/u/radio.pls"));

    const CommandLineResult off = parseCommandLine(
        {QStringLiteral("ondabar"), QStringLiteral("--launch-at-login"), QStringLiteral("off")},
        QStringLiteral("1"));
    // The outer optional says that parsing succeeded, the inner one that the option was given.
    // Only then does the inner value count: `off` is an optional holding false, not an empty one.
    ASSERT_TRUE(off.arguments && off.arguments->launchAtLogin);
    EXPECT_FALSE(*off.arguments->launchAtLogin);
}

// Reads the file through its stream buffer, so the line breaks that the searches rely on are kept.
// A file that cannot be opened yields an empty string, and the caller's search then fails.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CommandLine, TheProgramSetsLaunchAtLoginAndLeaves) {
    TemporaryFolder config;
    // Puts the child's autostart entry and preferences in the temporary folder instead of the
    // user's own configuration.
    const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", config.path().string()}};
    const std::filesystem::path entry = config.path() / "autostart" / "ondabar.desktop";
    const std::filesystem::path preferences = config.path() / "ondabar" / "preferences.json";

    const auto on = ondabar::testing::runProcess({ONDABAR_APP_BINARY, "--launch-at-login", "on"}, env);
    ASSERT_EQ(on.exitStatus, 0) << on.err;
    EXPECT_NE(on.out.find(entry.string()), std::string::npos) << on.out;
    // The line break in front keeps a TryExec line from matching, and the one behind rules out a
    // longer path. The entry is expected to hold the resolved path, hence canonical().
    EXPECT_NE(
        contents(entry).find("\nExec=" + std::filesystem::canonical(ONDABAR_APP_BINARY).string() + "\n"),
        std::string::npos)
        << contents(entry);
    // A UserDefaults is built from the file for each check, so it shows what the child process
    // wrote.
    EXPECT_TRUE(LaunchAtLogin::isEnabled(UserDefaults(preferences)));

    const auto off = ondabar::testing::runProcess({ONDABAR_APP_BINARY, "--launch-at-login", "off"}, env);
    ASSERT_EQ(off.exitStatus, 0) << off.err;
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(LaunchAtLogin::isEnabled(UserDefaults(preferences)));

    // A failure is an exit status and a message, and the preference stays off.
    std::filesystem::remove_all(config.path() / "autostart");
    // The unnamed stream closes at the end of this statement, so the file is in place before the
    // child starts.
    std::ofstream(config.path() / "autostart") << "not a folder";
    const auto failed = ondabar::testing::runProcess({ONDABAR_APP_BINARY, "--launch-at-login", "on"}, env);
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_NE(failed.err.find("autostart"), std::string::npos) << failed.err;
    EXPECT_FALSE(LaunchAtLogin::isEnabled(UserDefaults(preferences)));

    // A usage error has status 2, apart from the 1 of an operation that was tried and failed.
    const auto usage = ondabar::testing::runProcess({ONDABAR_APP_BINARY, "--launch-at-login"}, env);
    EXPECT_EQ(usage.exitStatus, 2);
    EXPECT_TRUE(usage.out.empty());
}

TEST(CommandLine, TheProgramAddsAStationOrSaysWhyNot) {
    TemporaryFolder config;
    const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", config.path().string()}};
    const std::filesystem::path stations = config.path() / "ondabar" / "stations.m3u";

    const auto refused = ondabar::testing::runProcess({ONDABAR_APP_BINARY, "--add-station", "ftp://x"}, env);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(
        refused.err,
        "ondabar: ftp://x cannot be added: only http and https stations can be played; this one is ftp\n");
    EXPECT_FALSE(std::filesystem::exists(stations));

    const auto added = ondabar::testing::runProcess(
        {ONDABAR_APP_BINARY, "--add-station", "https://radio.example/live", "--name", "Example FM"}, env);
    ASSERT_EQ(added.exitStatus, 0) << added.err;
    EXPECT_NE(added.out.find(stations.string()), std::string::npos) << added.out;
    EXPECT_EQ(contents(stations), "#EXTM3U\n#EXTINF:-1,Example FM\nhttps://radio.example/live\n");

    const auto again = ondabar::testing::runProcess(
        {ONDABAR_APP_BINARY, "--add-station", "https://radio.example/live"}, env);
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.err.find("is one of your stations already (Example FM)"), std::string::npos) << again.err;
}

// A start that fails says why on stderr (not only in the system log), with the item and the
// cause, and exits 1.
TEST(CommandLine, AFailedStartSaysWhyOnStderr) {
    TemporaryFolder config;
    const std::string missing = (config.path() / "missing.m3u").string();
    const auto result = ondabar::testing::runProcess(
        {ONDABAR_APP_BINARY, "--tui", "--stations", missing},
        {{"XDG_CONFIG_HOME", config.path().string()}, {"XDG_CACHE_HOME", config.path().string()}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "ondabar: the built-in radio service did not start: cannot read the stations file " + missing +
                  ": No such file or directory\n");
}

} // namespace
} // namespace ondabar::test
