/*
 * Exercises the JSON preferences store: how values are read back by kind, what is written to disk,
 * and what happens to damaged files and leftover temporaries. A second UserDefaults on the same
 * path serves as the proof of what reached the disk. The tests across processes start this binary
 * again with two environment variables set; the child test then writes through DefConfig while the
 * parent waits for it or kills it, and the parent afterwards reads the file.
 */
#include "app/DefConfig.h"
#include "app/platform/UserDefaults.h"
#include "tests/app/AppTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ondabar::test {
namespace {

// A QJsonDocument holds only an object or an array, so a single value is wrapped under "v" to be
// parsed.
QJsonValue parse(const char* json) {
    return QJsonDocument::fromJson(json).object().value("v");
}

struct ReadCase {
    const char* stored; // {"v": ...}
    std::optional<QString> asText;
    bool isArray;
};

TEST(UserDefaults, ReadRulesByKindOfValue) {
    // Numbers and booleans have a text form (true reads as "1"), arrays and objects have none. The
    // empty string is a present value: QString() compares equal to it, but not to nullopt.
    const ReadCase cases[] = {
        {R"({"v":"hello"})", QStringLiteral("hello"), false},
        {R"({"v":""})", QString(), false},
        {R"({"v":100})", QStringLiteral("100"), false},
        {R"({"v":1.5})", QStringLiteral("1.5"), false},
        {R"({"v":-7})", QStringLiteral("-7"), false},
        {R"({"v":true})", QStringLiteral("1"), false},
        {R"({"v":[1,"a"]})", std::nullopt, true},
        {R"({"v":[]})", std::nullopt, true},
        {R"({"v":{"a":1}})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        TemporaryFolder folder;
        UserDefaults defaults(folder.path() / "p.json");
        defaults.setObject("v", parse(c.stored));
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(defaults.stringForKey("v"), c.asText);
        EXPECT_EQ(defaults.arrayForKey("v").has_value(), c.isArray);
        EXPECT_FALSE(defaults.stringForKey("missing").has_value());
        EXPECT_FALSE(defaults.arrayForKey("missing").has_value());
    }
}

TEST(UserDefaults, AbsentRemovesNullsAreDroppedAndEmptyArraysArePresent) {
    TemporaryFolder folder;
    UserDefaults defaults(folder.path() / "p.json");
    // An empty array counts as present, in contrast to a removed key.
    ASSERT_TRUE(defaults.setObject("list", QJsonArray()));
    ASSERT_TRUE(defaults.arrayForKey("list").has_value());
    EXPECT_TRUE(defaults.arrayForKey("list")->isEmpty());

    // nullopt removes the key; a JSON null, put below, also reads back as absent.
    ASSERT_TRUE(defaults.setObject("list", std::nullopt));
    EXPECT_FALSE(defaults.arrayForKey("list").has_value());
    ASSERT_TRUE(defaults.setObject("x", QJsonValue(QJsonValue::Null)));
    EXPECT_FALSE(defaults.objectForKey("x").has_value());

    // Nulls are dropped at each depth: the member seq_id, the middle of [1,null,2] and the last
    // record. Later array elements move up, giving [1,2].
    const QJsonValue records =
        QJsonDocument::fromJson(R"([{"name":"A","seq_id":null,"n":[1,null,2]},null])").array();
    ASSERT_TRUE(defaults.setObject("records", records));
    UserDefaults reread(folder.path() / "p.json");
    // QJsonObject keeps its keys sorted, so "n" comes before "name" in the expected text.
    EXPECT_EQ(QJsonDocument(*reread.arrayForKey("records")).toJson(QJsonDocument::Compact),
              QByteArray(R"([{"n":[1,2],"name":"A"}])"));
}

TEST(UserDefaults, RegistrationDomainAnswersButIsNeverWritten) {
    TemporaryFolder folder;
    const auto file = folder.path() / "p.json";
    {
        UserDefaults defaults(file);
        // Registered values answer only for keys that have no stored value; the stored false below
        // therefore wins over the registered true.
        defaults.registerDefaults({{"apps", QJsonArray{"ondabar", "other"}}, {"flag", true}});
        EXPECT_EQ(defaults.arrayForKey("apps")->size(), 2);
        EXPECT_TRUE(defaults.boolForKey("flag"));
        defaults.setObject("flag", false);
        EXPECT_FALSE(defaults.boolForKey("flag"));
    }
    // This object has no registrations of its own, so it answers from the file alone: "apps" is
    // absent and "flag" is the false that was put.
    UserDefaults reread(file);
    EXPECT_FALSE(reread.arrayForKey("apps").has_value());
    EXPECT_EQ(reread.objectForKey("flag"), std::optional<QJsonValue>(false));
}

TEST(UserDefaults, CorruptFileIsMovedAsideWithOneLogLine) {
    // A cut-off object, valid JSON whose top level is no object, and bytes that are no JSON at all
    // are all treated as corrupt.
    for (const char* content : {"{\"hz\": \"1\"", "[1,2,3]", "\x01\x02garbage"}) {
        TemporaryFolder folder;
        const auto file = folder.path() / "preferences.json";
        {
            QFile f(QString::fromStdString(file.string()));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        // Must exist before the store, whose constructor reads the file and writes the log line.
        LogCapture log;
        UserDefaults defaults(file);
        EXPECT_EQ(log.lines().size(), 1u) << content;
        EXPECT_FALSE(defaults.stringForKey("hz").has_value());
        int aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            // rfind with position 0 matches only at the start of the name, so the rest of the
            // suffix is left open.
            aside += entry.path().filename().string().rfind("preferences.json.corrupt-", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(aside, 1);
        // With the damaged file out of the way, a put creates a new one that a second store can
        // read.
        ASSERT_TRUE(defaults.setObject("hz", QStringLiteral("2")));
        EXPECT_EQ(UserDefaults(file).stringForKey("hz"), QStringLiteral("2"));
    }
}

TEST(UserDefaults, TemporariesOfKilledPutsAreRemovedOnceStale) {
    TemporaryFolder folder;
    const auto stale = folder.path() / ".p.json.a1b2c3";
    // Differs from the stale file only in age. A recent temporary may belong to a put still
    // running in another process, so it has to stay.
    const auto fresh = folder.path() / ".p.json.d4e5f6";
    const auto other = folder.path() / ".p.json.keep-this-one";
    for (const auto& path : {stale, fresh, other}) {
        QFile f(QString::fromStdString(path.string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{");
    }
    std::filesystem::last_write_time(stale,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // The constructor does the clearing; no other call is needed.
    UserDefaults defaults(folder.path() / "p.json");
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(UserDefaults, StandardPathFollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv(), which may invalidate the pointer that getenv() returned.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(UserDefaults::standardPath(),
              std::filesystem::path("/somewhere/config/ondabar/preferences.json"));
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
}

// ---- Across processes ----

// Runs this test binary again as a child that works on the preferences file `file`.
pid_t spawnChild(const std::string& mode, const std::filesystem::path& file) {
    // The variables are set in the child only, so the parent's environment stays as it was. A
    // successful execv() does not return; if it fails, exit status 127 tells the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ONDABAR_TEST_CHILD", mode.c_str(), 1);
        ::setenv("ONDABAR_TEST_PREFS", file.c_str(), 1);
        // The filter limits the child to the one test below; otherwise it would run the whole
        // suite and spawn children itself.
        const char* argv[] = {"app_tests", "--gtest_filter=PreferencesChild.Run", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // The caller must waitpid() for this process.
    return pid;
}

// The child side of the tests below; skipped in an ordinary run.
TEST(PreferencesChild, Run) {
    const char* mode = std::getenv("ONDABAR_TEST_CHILD");
    const char* file = std::getenv("ONDABAR_TEST_PREFS");
    if (!mode || !file) {
        GTEST_SKIP() << "runs only as a child of the preferences tests";
    }
    // Has to come before the puts, which go to whatever store DefConfig holds.
    DefConfig::sharedInstance().setDefaults(std::make_shared<UserDefaults>(file));
    auto& config = DefConfig::sharedInstance();
    if (std::string(mode) == "put-once") {
        config.putHz(QStringLiteral("7"));
        config.putUrl(QStringLiteral("http://127.0.0.1/a.mp3"));
        config.putChannels(QJsonArray{QJsonObject{{"channel_id", "7"}, {"name", "Seven"}}});
        ::_exit(0); // no clean-up: what was put must already be on disk
    }
    // put-loop: every value of "counter" comes with a list that repeats it, so a torn or mixed
    // file shows.
    for (int i = 0;; ++i) {
        QJsonArray list;
        for (int k = 0; k < 400; ++k) {
            list.append(QJsonObject{{"channel_id", QString::number(i)},
                                    {"name", QStringLiteral("channel %1").arg(k)}});
        }
        // The list goes first and the counter second; the parent relies on this order. A kill
        // between the two leaves list 5 with "hz" 4.
        config.putChannels(list);
        config.putHz(QString::number(i));
    }
}

TEST(UserDefaults, PutValuesSurviveARestartOfTheProcess) {
    TemporaryFolder folder;
    const auto file = folder.path() / "preferences.json";
    const pid_t child = spawnChild("put-once", file);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.stringForKey("hz"), QStringLiteral("7"));
    EXPECT_EQ(defaults.stringForKey("playUrl"), QStringLiteral("http://127.0.0.1/a.mp3"));
    ASSERT_TRUE(defaults.arrayForKey("channels").has_value());
    EXPECT_EQ(defaults.arrayForKey("channels")->first().toObject().value("name").toString(), "Seven");
}

TEST(UserDefaults, KillDuringPutsLeavesAWholeFile) {
    TemporaryFolder folder;
    const auto file = folder.path() / "preferences.json";
    int checkedRounds = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t child = spawnChild("put-loop", file);
        // Let it get going, then kill it at a different moment each round.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the child's first completed put. If none comes within 20 seconds, the loop
        // ends and the existence check below fails the test.
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The delay grows from 20 ms in round 0 to 163 ms in round 11.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped it can no longer write, so the file read below is final.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(std::filesystem::exists(file));

        QFile f(QString::fromStdString(file.string()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(f.readAll(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << "round " << round;
        const QJsonObject values = document.object();
        const QJsonArray channels = values.value("channels").toArray();
        // The list is the child's first put, so an existing file must already hold all 400
        // records, while "hz" may still be missing.
        ASSERT_EQ(channels.size(), 400);
        const QString first = channels.first().toObject().value("channel_id").toString();
        for (const QJsonValue& record : channels) {
            // One differing channel_id would mean that records of two puts were mixed in one file.
            ASSERT_EQ(record.toObject().value("channel_id").toString(), first);
        }
        // "hz" is put after the list, so it is the list's counter or the one before it.
        if (values.contains("hz")) {
            // With list 5 on disk, 5 and 4 are the accepted values.
            const int hz = values.value("hz").toString().toInt();
            EXPECT_TRUE(hz == first.toInt() || hz == first.toInt() - 1) << hz << " " << first.toStdString();
        }
        ++checkedRounds;
        // Each round starts afresh: the child counts from 0 again.
        std::error_code ec;
        // Also clears temporaries left by the kill. If the old file stayed, the next round's wait
        // would end at once, before its child had put anything.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
    EXPECT_EQ(checkedRounds, 12);
}

} // namespace
} // namespace ondabar::test
