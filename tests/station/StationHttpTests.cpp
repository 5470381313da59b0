#include "StationTestSupport.h"
#include "station/SongPicker.h"
#include "station/Station.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace ondabar::station {
namespace {

using test::HttpAnswer;

constexpr const char* kJsonType = "application/json; charset=utf-8";

// The channel goes in exactly as given, which lets tests pass percent-encoded, empty or unknown
// values.
std::string peopleTarget(const std::string& channel) {
    return "/j/app/radio/people?app_name=radio_android&channel=" + channel + "&type=n&version=100";
}

class StationHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg()) {
            GTEST_SKIP() << "ffmpeg is needed to make the test library";
        }
        fixture_ = std::make_unique<test::TestLibrary>();
        StationOptions options;
        // A fixed seed, so the run doesn't depend on a random start.
        options.randomSeed = 7;
        std::string error;
        station_ = Station::start(fixture_->root, options, &error);
        ASSERT_TRUE(station_) << error;
        base_ = station_->baseUrl();
        // With no public URL set, links start with the loopback address and the real port. The
        // other tests compare against base_, so a mismatch stops here.
        ASSERT_EQ(base_, "http://127.0.0.1:" + std::to_string(station_->port()));
    }

    // Asks the station for a song and returns the parsed answer. Each call is a new pick, so two
    // calls in a row can give different songs. The checks are EXPECT because the fatal ASSERT
    // forms only compile in functions that return void.
    json nextSong(const std::string& channel) {
        const HttpAnswer answer = test::curlGet(base_ + peopleTarget(channel));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.header("content-type"), kJsonType);
        return json::parse(answer.body);
    }

    // Turns an audio link back into the library's entry by cutting off the prefix and looking up
    // the rest as a song id. The reference leads into station_'s library and is valid only while
    // station_ exists.
    const Song& songAt(const std::string& url) {
        const std::string prefix = base_ + "/audio/";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        const Song* song = station_->library().findSong(url.substr(prefix.size()));
        EXPECT_TRUE(song) << url;
        return *song;
    }

    // Members are destroyed in reverse order, so the station goes before the folder it serves.
    std::unique_ptr<test::TestLibrary> fixture_;
    std::unique_ptr<Station> station_;
    std::string base_;
};

TEST_F(StationHttpTest, ChannelListCarriesTextIdsNamesAndAbbreviations) {
    const HttpAnswer answer = test::curlGet(base_ + "/j/app/radio/channels");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), kJsonType);
    EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
    const json list = json::parse(answer.body);
    ASSERT_TRUE(list.at("channels").is_array());
    const auto& channels = station_->library().channels();
    ASSERT_EQ(list["channels"].size(), channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        const json& record = list["channels"][i];
        // Ids look like numbers but must be sent as JSON strings.
        ASSERT_TRUE(record.at("channel_id").is_string());
        ASSERT_TRUE(record.at("name").is_string());
        ASSERT_TRUE(record.at("abbr_en").is_string());
        EXPECT_EQ(record["channel_id"], std::to_string(i + 1));
        EXPECT_EQ(record["name"], channels[i].name);
        EXPECT_NE(record["abbr_en"], "My") << "a channel the client would hide";
    }
}

TEST_F(StationHttpTest, NextSongOfEveryChannelLeadsToItsAudioAndPicture) {
    for (const Channel& channel : station_->library().channels()) {
        const json answer = nextSong(channel.id);
        EXPECT_EQ(answer.at("r"), 0);
        ASSERT_TRUE(answer.at("song").is_array());
        ASSERT_EQ(answer["song"].size(), 1u);
        const json& record = answer["song"][0];
        for (const char* key : {"url", "picture", "artist", "title", "album"}) {
            ASSERT_TRUE(record.at(key).is_string()) << key;
        }
        ASSERT_TRUE(record.at("length").is_number_integer());
        const Song& song = songAt(record["url"]);
        // The channel stores positions in songs(), so the song's position is worked out from its
        // address. This holds only because songAt returns a reference to the library's own
        // element, not a copy.
        EXPECT_NE(std::find(channel.songIndexes.begin(), channel.songIndexes.end(),
                            static_cast<size_t>(&song - station_->library().songs().data())),
                  channel.songIndexes.end());
        EXPECT_EQ(record["artist"], song.artist);
        EXPECT_EQ(record["title"], song.title);
        EXPECT_EQ(record["length"], song.lengthSeconds);

        const HttpAnswer audio = test::curlGet(record["url"]);
        ASSERT_EQ(audio.status, 200) << record["url"];
        EXPECT_EQ(audio.header("content-type"), song.mimeType);
        EXPECT_EQ(audio.header("accept-ranges"), "bytes");
        const std::string bytes = test::readFile(song.path);
        EXPECT_EQ(audio.header("content-length"), std::to_string(bytes.size()));
        // A plain comparison inside EXPECT_TRUE keeps binary audio out of the failure message.
        EXPECT_TRUE(audio.body == bytes) << "the file as stored";

        const std::string picture = record["picture"];
        // A song without a picture still has the key, with an empty string as its value.
        EXPECT_EQ(picture.empty(), song.pictureIndex < 0);
        if (!picture.empty()) {
            const HttpAnswer image = test::curlGet(picture);
            EXPECT_EQ(image.status, 200);
            EXPECT_EQ(image.header("content-type"), "image/jpeg");
            EXPECT_EQ(image.body, fixture_->coverBytes);
        }
    }
}

// Thirty picks from a channel of three songs: no two neighbours may be equal, and all three must
// turn up.
TEST_F(StationHttpTest, ChoiceNeverRepeatsTheLastSongAndReachesEverySong) {
    const Channel& alpha = station_->library().channels()[0];
    ASSERT_EQ(alpha.songIndexes.size(), 3u);
    std::set<std::string> seen;
    // Starts empty, which no link equals, so the first pick passes.
    std::string previous;
    for (int i = 0; i < 30; ++i) {
        const std::string url = nextSong("1")["song"][0]["url"];
        EXPECT_NE(url, previous) << "pick " << i;
        previous = url;
        seen.insert(url);
    }
    EXPECT_EQ(seen.size(), 3u);
}

// Tests the picker without a server. The window is the number of latest picks that may not come
// back.
TEST(SongPicker, NoneOfTheLastFewComesBackAndAllAreChosen) {
    struct Case {
        size_t songs;
        size_t window;
    };
    // The expected windows match half the song count, rounded down and capped at 4: 9 songs give
    // 4, and so do 40. A single song gives 0, as it has to repeat.
    for (const Case c : {Case{1, 0}, Case{2, 1}, Case{4, 2}, Case{9, 4}, Case{40, 4}}) {
        EXPECT_EQ(SongPicker::recentWindow(c.songs), c.window);
        std::vector<size_t> candidates;
        for (size_t i = 0; i < c.songs; ++i) {
            candidates.push_back(100 + i);
        }
        SongPicker picker(99);
        std::vector<size_t> picks;
        for (int i = 0; i < 400; ++i) {
            picks.push_back(picker.pick("ch", candidates));
            // Another channel's history is its own.
            picker.pick("other", candidates);
        }
        for (size_t i = 0; i < picks.size(); ++i) {
            // The second bound keeps i - back from going below zero. With a window of 4, pick 2 is
            // compared only with picks 1 and 0.
            for (size_t back = 1; back <= c.window && back <= i; ++back) {
                ASSERT_NE(picks[i], picks[i - back]) << c.songs << " songs, pick " << i;
            }
        }
        // 400 picks must have touched every candidate, even in the case with 40 songs.
        EXPECT_EQ(std::set<size_t>(picks.begin(), picks.end()).size(), c.songs);
    }
}

TEST_F(StationHttpTest, BadNextSongRequestsGetJsonErrors) {
    struct Case {
        std::string target;
        int status;
        const char* message;
    };
    // A missing parameter is a 400 that names it; with all of them missing, app_name is the one
    // reported. An empty channel counts as present but unknown, hence 404. "%31%20" decodes to "1"
    // and a space, which must not be trimmed into a match for channel 1.
    const Case cases[] = {
        {"/j/app/radio/people?channel=1&type=n&version=100", 400, "app_name"},
        {"/j/app/radio/people?app_name=radio_android&type=n&version=100", 400, "channel"},
        {"/j/app/radio/people?app_name=radio_android&channel=1&version=100", 400, "type"},
        {"/j/app/radio/people?app_name=radio_android&channel=1&type=n", 400, "version"},
        {"/j/app/radio/people", 400, "app_name"},
        {peopleTarget("9"), 404, "unknown channel"},
        {peopleTarget(""), 404, "unknown channel"},
        {peopleTarget("%31%20"), 404, "unknown channel"},
        {peopleTarget("..%2F1"), 404, "unknown channel"},
        {"/j/app/radio/nothing", 404, "not found"},
        {"/live/9", 404, "unknown channel"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = test::rawGet(station_->port(), c.target);
        ASSERT_TRUE(answer.isComplete) << c.target;
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.header("content-type"), kJsonType) << c.target;
        // With exceptions turned off, text that isn't JSON gives a value that is no object, so the
        // next check can print the body.
        const json body = json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.target << ": " << answer.body;
        // The default of 0 makes a missing "r" fail as well.
        EXPECT_EQ(body.value("r", 0), 1);
        EXPECT_NE(body.value("err", "").find(c.message), std::string::npos) << answer.body;
    }
    // Percent-encoded parameters are decoded as the client encodes them.
    EXPECT_EQ(test::rawGet(station_->port(), peopleTarget("%31")).status, 200);
    // A known path with the wrong method is 405, not 404.
    EXPECT_EQ(test::rawGet(station_->port(), "/j/app/radio/channels", {}, "POST").status, 405);
}

TEST_F(StationHttpTest, AudioAndPicturesHonourByteRanges) {
    const Song& song = songAt(nextSong("2")["song"][0]["url"]);
    const std::string bytes = test::readFile(song.path);
    const auto n = static_cast<int64_t>(bytes.size());
    ASSERT_GT(n, 1000);
    const std::string target = "/audio/" + song.fileName;
    const std::string size = std::to_string(n);
    struct Case {
        std::string range;
        int status;
        int64_t first; // for 206
        int64_t last;
    };
    const Case cases[] = {
        {"bytes=0-9", 206, 0, 9},
        {"bytes=10-", 206, 10, n - 1},
        {"bytes=-10", 206, n - 10, n - 1},
        {"bytes=" + std::to_string(n - 1) + "-", 206, n - 1, n - 1},
        {"bytes=5-99999999", 206, 5, n - 1},
        {"bytes=-99999999", 206, 0, n - 1},
        {"bytes=" + size + "-", 416, 0, 0},
        {"bytes=" + std::to_string(n + 5) + "-" + std::to_string(n + 9), 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=9223372036854775808-", 416, 0, 0},
        {"bytes=99999999999999999999999-", 416, 0, 0},
        {"bytes=9-3", 200, 0, n - 1},
        {"items=0-3", 200, 0, n - 1},
        {"bytes=0-1,5-6", 200, 0, n - 1},
        {"bytes=abc", 200, 0, n - 1},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = test::rawGet(station_->port(), target, {"Range: " + c.range});
        ASSERT_TRUE(answer.isComplete) << c.range;
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.header("accept-ranges"), "bytes") << c.range;
        EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size())) << c.range;
        if (c.status == 416) {
            EXPECT_EQ(answer.header("content-range"), "bytes */" + size) << c.range;
            continue;
        }
        EXPECT_EQ(answer.header("content-type"), "audio/mpeg");
        EXPECT_TRUE(answer.body ==
                    bytes.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.last - c.first + 1)))
            << c.range;
        if (c.status == 206) {
            EXPECT_EQ(answer.header("content-range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + size);
        } else {
            EXPECT_EQ(answer.header("content-range"), "");
        }
    }
    // libcurl, as the player's HTTP source uses it.
    const HttpAnswer curled = test::curlGet(base_ + target, "100-");
    EXPECT_EQ(curled.status, 206);
    EXPECT_TRUE(curled.body == bytes.substr(100));

    const HttpAnswer head = test::rawGet(station_->port(), target, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), size);
    EXPECT_TRUE(head.body.empty());

    const std::string cover = station_->library().pictures().front().fileName;
    const HttpAnswer part = test::rawGet(station_->port(), "/picture/" + cover, {"Range: bytes=0-3"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, fixture_->coverBytes.substr(0, 4));
    const HttpAnswer past = test::rawGet(station_->port(), "/picture/" + cover, {"Range: bytes=999999-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("content-range"), "bytes */" + std::to_string(fixture_->coverBytes.size()));
}

TEST_F(StationHttpTest, NothingOutsideTheLibraryCanBeReached) {
    const std::string secret = test::readFile(fixture_->outsideFile);
    const std::string outside = fixture_->outsideFile.string();
    std::string encodedOutside;
    for (const char c : outside) {
        // Only the slashes are encoded, so the absolute path arrives as a single path segment and
        // turns into a real path only once decoded.
        encodedOutside += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    // Climbing paths, plain and encoded, absolute paths, and a zero byte. Some targets name files
    // that do belong to the library: these are refused as well, because only issued ids are
    // served, not paths.
    const std::string targets[] = {
        "/audio/../../secret.mp3",
        "/audio/..%2F..%2Fsecret.mp3",
        "/audio/%2e%2e%2f%2e%2e%2fsecret.mp3",
        "/audio/" + outside,
        "/audio/" + encodedOutside,
        "/audio//" + outside,
        "/picture/../Alpha/cover.jpg",
        "/picture/..%2FAlpha%2Fcover.jpg",
        "/../../secret.mp3",
        "/Music/Alpha/a1.mp3",
        "/audio/Alpha/a1.mp3",
        "/Alpha/cover.jpg",
        "/live/..%2F1",
        "/audio/%00",
    };
    for (const std::string& target : targets) {
        // Sent raw, because curl folds "../" out of a URL before sending it.
        const HttpAnswer answer = test::rawGet(station_->port(), target);
        EXPECT_EQ(answer.status, 404) << target;
        // The first 64 bytes are enough to recognise the outside file in an answer.
        EXPECT_EQ(answer.body.find(secret.substr(0, 64)), std::string::npos) << target;
    }
    EXPECT_EQ(test::rawGet(station_->port(), "http://127.0.0.1/audio/x").status, 400);

    // The linked-out song is never offered.
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(test::readFile(songAt(nextSong("3")["song"][0]["url"]).path), secret);
    }
    // A file swapped for a link after the scan is refused too.
    const json record = nextSong("1")["song"][0];
    const Song& song = songAt(record["url"]);
    // The song's id stays in the scanned library, so its lookup still succeeds. The refusal
    // therefore has to come when the file is about to be served, not from the scan.
    fs::remove(song.path);
    fs::create_symlink(fixture_->outsideFile, song.path);
    const HttpAnswer swapped = test::curlGet(record["url"]);
    EXPECT_EQ(swapped.status, 404);
    EXPECT_NE(swapped.body, secret);
    // So is a folder swapped for a link to a folder outside that holds a file of the same name.
    json deep = nextSong("2")["song"][0];
    // The channel has two songs and a window of one, so picks alternate and the one in "deep"
    // should come within two. The limit of 20 keeps a failure from looping forever.
    for (int i = 0; i < 20 && songAt(deep["url"]).path.parent_path().filename() != "deep"; ++i) {
        deep = nextSong("2")["song"][0];
    }
    const Song& deepSong = songAt(deep["url"]);
    ASSERT_EQ(deepSong.path.parent_path().filename(), "deep");
    const fs::path elsewhere = fixture_->folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The copy has the same file name, so the song's path still leads to an ordinary file after
    // the swap. Only a folder above it is a link, which a check of the last path element alone
    // would miss.
    fs::copy_file(fixture_->outsideFile, elsewhere / deepSong.path.filename());
    // The real folder has to move away first, so that the link can take its name.
    fs::rename(deepSong.path.parent_path(), fixture_->folder.path() / "moved");
    fs::create_symlink(elsewhere, deepSong.path.parent_path());
    const HttpAnswer relinked = test::curlGet(deep["url"]);
    EXPECT_EQ(relinked.status, 404) << deepSong.path;
    EXPECT_NE(relinked.body, secret);
}

TEST_F(StationHttpTest, ConcurrentClientsAreAllAnswered) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Spreads the threads over channels 1 to 5 at the same moment: thread 0 starts
                // with channel 1, thread 3 with channel 4, and after 5 comes 1 again.
                const std::string channel = std::to_string(1 + (t + i) % 5);
                const HttpAnswer answer = test::curlGet(base_ + peopleTarget(channel));
                // Parsed without exceptions, since one escaping from a thread would end the whole
                // test program.
                const json body = json::parse(answer.body, nullptr, false);
                // A missing "song" reads as null with size 0, so such an answer isn't counted.
                if (answer.status == 200 && body.is_object() && body["song"].size() == 1) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), 80);
}

TEST(StationLimits, ABurstBeyondTheAnsweringThreadsWaitsItsTurnInsteadOfBeingRefused) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    test::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "Rock");
    test::makeTone(folder.path() / "Rock" / "song.mp3", 0.3, 440);
    StationOptions options;
    // One connection is answered at a time while eight clients ask at once, so the others have to
    // wait.
    options.maxConnections = 1;
    std::string error;
    auto station = Station::start(folder.path(), options, &error);
    ASSERT_TRUE(station) << error;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // The comparison adds 1 or 0, which makes 40 the sum only if all 8 times 5
                // requests got a 200.
                answered += test::rawGet(station->port(), peopleTarget("1")).status == 200;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), 40);
}

// Whatever a client puts into the Host field, song links keep the station's own address.
TEST_F(StationHttpTest, SongLinksNeverFollowTheHostField) {
    const std::string port = std::to_string(station_->port());
    for (const std::string& host :
         std::vector<std::string>{"localhost:" + port, "evil.example", "host:99999999", "evil.example/\"x"}) {
        // Written out by hand to control the Host line exactly. The last host has a quote in it,
        // which would break the JSON if it were copied in unescaped.
        const std::string request = "GET " + peopleTarget("1") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        const json answer = json::parse(test::rawExchange(station_->port(), request).body);
        EXPECT_EQ(std::string(answer["song"][0]["url"]).rfind(base_ + "/audio/", 0), 0u) << host;
        EXPECT_EQ(std::string(answer["song"][0]["picture"]).find("evil"), std::string::npos) << host;
    }
}

TEST(StationLinks, PublicUrlOrTheAddressReachedOnAWildcardListener) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make a song";
    }
    test::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "Rock");
    test::makeTone(folder.path() / "Rock" / "song.mp3", 0.3, 440);
    // Always sends a foreign Host, so each link checked below must come from the options or the
    // connection instead.
    const auto urlFrom = [](const Station& station) {
        const std::string target = peopleTarget("1");
        const json answer = json::parse(test::rawGet(station.port(), target, {"Host: evil.example"}).body);
        return std::string(answer["song"][0]["url"]);
    };
    struct Case {
        std::string publicUrl;
        std::string expectedPrefix;
    };
    // The trailing slash is dropped, so the link doesn't get "//audio/". A path such as "/station"
    // is kept in front of "/audio/", and so are the brackets around an IPv6 address.
    for (const Case& c : {Case{"https://radio.example/", "https://radio.example/audio/"},
                          Case{"http://[::1]:8080/station", "http://[::1]:8080/station/audio/"}}) {
        StationOptions options;
        options.publicUrl = c.publicUrl;
        std::string error;
        auto station = Station::start(folder.path(), options, &error);
        ASSERT_TRUE(station) << error;
        EXPECT_EQ(urlFrom(*station).rfind(c.expectedPrefix, 0), 0u) << urlFrom(*station);
    }
    StationOptions wildcard;
    wildcard.host = "0.0.0.0";
    std::string error;
    auto any = Station::start(folder.path(), wildcard, &error);
    ASSERT_TRUE(any) << error;
    EXPECT_EQ(urlFrom(*any).rfind("http://127.0.0.1:" + std::to_string(any->port()) + "/audio/", 0), 0u)
        << urlFrom(*any);

    // Refused in turn: another scheme, no scheme, no host, a port without a host, a space, a query
    // and a user name. The station must not start with any of them, and normalisedPublicUrl
    // reports each as an empty string.
    for (const char* bad : {"ftp://radio.example", "radio.example", "http://", "http://:80", "http://a b",
                            "http://radio.example/?x=1", "http://user@radio.example"}) {
        StationOptions options;
        options.publicUrl = bad;
        EXPECT_FALSE(Station::start(folder.path(), options, &error)) << bad;
        EXPECT_EQ(normalisedPublicUrl(bad), "") << bad;
    }
}

} // namespace
} // namespace ondabar::station

namespace ondabar::station {
namespace {

TEST(StationNames, FolderNamesThatAreNotUtf8OrHoldLineBreaksStaySafe) {
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make the songs";
    }
    test::TempFolder folder;
    const std::string broken = "Bad\xFFName";
    const std::string injecting = "Evil\r\nX-Injected: 1";
    for (const std::string& name : {broken, injecting}) {
        fs::create_directories(folder.path() / name);
        test::makeTone(folder.path() / name / "s.mp3", 0.3, 440);
    }
    std::string error;
    auto station = Station::start(folder.path(), StationOptions{}, &error);
    ASSERT_TRUE(station) << error;
    const test::HttpAnswer list = test::rawGet(station->port(), "/j/app/radio/channels");
    ASSERT_EQ(list.status, 200);
    const json channels = json::parse(list.body, nullptr, false);
    ASSERT_TRUE(channels.is_object()) << list.body;
    EXPECT_EQ(channels["channels"][0]["name"], "Bad\xEF\xBF\xBDName") << "replaced, not dropped";
    EXPECT_EQ(channels["channels"][1]["name"], injecting);

    const HttpAnswer live = test::rawExchange(station->port(), "GET /live/2 HTTP/1.1\r\nHost: x\r\n\r\n",
                                              std::chrono::seconds(30), test::ReadUntil::kHead);
    ASSERT_TRUE(live.isComplete);
    EXPECT_EQ(live.statusLine, "ICY 200 OK");
    EXPECT_EQ(live.headers.count("x-injected"), 0u);
    EXPECT_EQ(live.header("icy-name"), "Evil  X-Injected: 1");
}

} // namespace
} // namespace ondabar::station
