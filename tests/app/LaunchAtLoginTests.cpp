/*
 * Tests the launch-at-login setting, which lives in two places: a preference and a desktop entry
 * in the autostart folder. The tests switch it through LaunchAtLogin::set and check that both
 * places agree, also after a failure. Each test moves XDG_CONFIG_HOME to a fresh folder first,
 * because the entry's path is derived from it. The entries are also run through
 * desktop-file-validate, which must be installed.
 */
#include "app/LaunchAtLogin.h"
#include "tests/app/AppTestSupport.h"
#include "tests/common/Process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ondabar::test {
namespace {

// Points XDG_CONFIG_HOME at a fresh folder while it lives.
class FreshConfigHome {
public:
    FreshConfigHome() {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // Copies the text, since the pointer from getenv may not outlast the setenv below. An
        // empty optional records that the variable was not set, which differs from being set to
        // nothing.
        old_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    }
    ~FreshConfigHome() {
        // Runs before the members are destroyed, so the variable stops naming the folder before
        // the folder is removed.
        if (old_) {
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    const std::filesystem::path& path() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
    std::optional<std::string> old_;
};

// A missing file reads as an empty string, so a search in the result fails instead of this helper.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LaunchAtLogin, OffByDefaultOnWritesTheEntryOffRemovesIt) {
    FreshConfigHome home;
    TemporaryFolder preferences;
    UserDefaults defaults(preferences.path() / "p.json");
    const std::filesystem::path entry = home.path() / "autostart" / "ondabar.desktop";
    EXPECT_EQ(LaunchAtLogin::autostartFile(), entry);
    EXPECT_FALSE(LaunchAtLogin::isEnabled(defaults));

    QString error;
    ASSERT_TRUE(LaunchAtLogin::set(defaults, true, "/usr/bin/ondabar", &error)) << error.toStdString();
    EXPECT_TRUE(LaunchAtLogin::isEnabled(defaults));
    EXPECT_TRUE(LaunchAtLogin::isEnabled(UserDefaults(preferences.path() / "p.json"))); // on disk
    const std::string text = contents(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    // The line break in front is needed because TryExec= also ends in Exec=.
    EXPECT_NE(text.find("\nExec=/usr/bin/ondabar\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=/usr/bin/ondabar\n"), std::string::npos) << text;
    // Desktops read only entries that pass the validator.
    const auto validated = ondabar::testing::runProcess({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validated.exitStatus, 0) << validated.out << validated.err;

    // Turning it on again rewrites the entry for the program given now.
    ASSERT_TRUE(LaunchAtLogin::set(defaults, true, "/opt/ondabar/bin/ondabar", &error));
    // The entry must name the new path, so set may not stop early just because the preference is
    // already on.
    EXPECT_NE(contents(entry).find("\nExec=/opt/ondabar/bin/ondabar\n"), std::string::npos);

    ASSERT_TRUE(LaunchAtLogin::set(defaults, false, "/usr/bin/ondabar", &error));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(LaunchAtLogin::isEnabled(UserDefaults(preferences.path() / "p.json")));
    // Off when there is no entry is no error.
    EXPECT_TRUE(LaunchAtLogin::set(defaults, false, "/usr/bin/ondabar", &error));
}

TEST(LaunchAtLogin, TheExecLineQuotesWhatTheDesktopWouldSplitOrExpand) {
    struct Case {
        const char* program;
        std::optional<std::string> exec; // the Exec line as written in the file
    };
    // Two layers of escaping add up here. Quoting puts a backslash before a quote, dollar sign,
    // backquote or backslash, and the file's string format then doubles each backslash. A quote
    // thus becomes \\" and one backslash becomes four. A percent sign is doubled because it starts
    // a field code in Exec. A relative path or one with a line break gives no entry.
    const Case cases[] = {
        {"/usr/bin/ondabar", "Exec=/usr/bin/ondabar"},
        {"/opt/my apps/ondabar", R"(Exec="/opt/my apps/ondabar")"},
        {"/opt/100%/ondabar", "Exec=/opt/100%%/ondabar"},
        {"/opt/a\"b$c`d/ondabar", R"(Exec="/opt/a\\"b\\$c\\`d/ondabar")"},
        {"/opt/back\\slash/ondabar", R"(Exec="/opt/back\\\\slash/ondabar")"},
        {"/opt/ünï/ondabar", "Exec=/opt/ünï/ondabar"},
        {"ondabar", std::nullopt},
        {"/opt/line\nbreak/ondabar", std::nullopt},
    };
    FreshConfigHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const auto entry = LaunchAtLogin::entryFor(c.program);
        // Must hold before c.exec is dereferenced below: an entry exists exactly when the row
        // expects a line.
        ASSERT_EQ(entry.has_value(), c.exec.has_value());
        if (!entry) {
            continue;
        }
        EXPECT_NE(entry->toStdString().find("\n" + *c.exec + "\n"), std::string::npos)
            << entry->toStdString();
        // Every form the entry takes passes the validator.
        const std::filesystem::path file = home.path() / "entry.desktop";
        // The unnamed stream is closed when this statement ends, so the validator reads the
        // complete file; each row overwrites the one before.
        std::ofstream(file, std::ios::binary) << entry->toStdString();
        const auto validated = ondabar::testing::runProcess({"desktop-file-validate", file.string()});
        EXPECT_EQ(validated.exitStatus, 0) << validated.out << validated.err;
    }
}

TEST(LaunchAtLogin, AFailureLeavesThePreferenceAsItWas) {
    FreshConfigHome home;
    TemporaryFolder preferences;
    UserDefaults defaults(preferences.path() / "p.json");
    // With a regular file under this name, the autostart folder cannot be created and the entry
    // cannot be written.
    std::ofstream(home.path() / "autostart") << "a file where the folder should be";
    QString error;
    EXPECT_FALSE(LaunchAtLogin::set(defaults, true, "/usr/bin/ondabar", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(LaunchAtLogin::isEnabled(defaults));
    // The second failure has its own cause, a relative path, and its message must name the program
    // that was refused.
    EXPECT_FALSE(LaunchAtLogin::set(defaults, true, "relative/ondabar", &error));
    EXPECT_TRUE(error.contains(QStringLiteral("relative/ondabar")));
    EXPECT_FALSE(LaunchAtLogin::isEnabled(defaults));
}

} // namespace
} // namespace ondabar::test
