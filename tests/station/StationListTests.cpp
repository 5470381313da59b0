// The user's own stations: the stations file, its channels in the radio API beside a music
// library's, and `ondabar-station --stations`.
#include "StationTestSupport.h"
#include "station/Station.h"
#include "station/StationList.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace ondabar::station {
namespace {

// The channel goes into the query unescaped, which suits the plain digits passed in this document.
std::string peopleTarget(const std::string& channel) {
    return "/j/app/radio/people?app_name=radio_android&channel=" + channel + "&type=n&version=100";
}

// Each case is written to disk, read back and compared as an ordered list, so a dropped, added or
// reordered station fails the test.
TEST(StationsFile, EntriesBecomeNamedStationsOrAreLeftOut) {
    test::TempFolder folder;
    struct Case {
        const char* file;
        std::string text;
        std::vector<std::pair<std::string, std::string>> stations; // name, url
    };
    // The first case holds five addresses and keeps two: the ftp, relative and file entries are
    // left out. Its second title is empty, so the name falls back to host and port,
    // "other.example:8443". In the PLS case File1 has no title and is named "a.example", without
    // the user and password, while its url keeps them. The last case has neither an extension nor
    // a header line and is still read as a list of addresses.
    const Case cases[] = {
        {"mine.m3u",
         "#EXTM3U\n#EXTINF:-1,Radio "
         "Uno\nhttp://radio.example/live\n#EXTINF:-1,\nhttps://other.example:8443/a.pls\n"
         "ftp://x/y\nrelative.mp3\nfile:///home/u/x.mp3\n",
         {{"Radio Uno", "http://radio.example/live"},
          {"other.example:8443", "https://other.example:8443/a.pls"}}},
        {"mine.pls",
         "[playlist]\nFile1=http://user:pw@a.example/s\nTitle2=Two\nFile2=http://b.example/s\n",
         {{"a.example", "http://user:pw@a.example/s"}, {"Two", "http://b.example/s"}}},
        {"no-extension",
         "http://a.example/1\nhttp://b.example/2\n",
         {{"a.example", "http://a.example/1"}, {"b.example", "http://b.example/2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::writeFile(folder.path() / c.file, c.text);
        std::string error;
        const auto stations = readStationsFile(folder.path() / c.file, &error);
        // This has to be an ASSERT, because the loop below dereferences the result.
        ASSERT_TRUE(stations) << error;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& s : *stations)
            got.emplace_back(s.name, s.url);
        EXPECT_EQ(got, c.stations);
    }
}

// An unusable file must give an empty result and also a message that tells the user which problem
// it has.
TEST(StationsFile, UnusableFilesAreClearErrors) {
    test::TempFolder folder;
    std::string many = "#EXTM3U\n";
    // The loop writes entries 0 to 100, which is 101 and so one over the limit named in the
    // expected message.
    for (int i = 0; i < 101; ++i)
        many += "http://s.example/" + std::to_string(i) + "\n";
    // The first text needs its explicit length of 10: it contains zero bytes, and a plain C string
    // would end after its fourth character.
    const std::pair<const char*, std::string> files[] = {
        {"song.m3u", std::string("ID3\x04\x00\x00\x00\x00\x00\x10", 10)},
        {"notes.txt", "my favourite stations are on the fridge"},
        {"hls.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:6,\nseg0.ts\n"},
        {"local.m3u", "#EXTM3U\n/music/a.mp3\n"},
        {"many.m3u", many},
    };
    // Messages are matched to the files by index, so a file added above needs its message at the
    // same position here.
    const char* messages[] = {"is not an M3U or PLS playlist", "is not an M3U or PLS playlist",
                              "is an HLS playlist", "names no http or https station",
                              "more than 100 entries"};
    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(files[i].first);
        test::writeFile(folder.path() / files[i].first, files[i].second);
        std::string error;
        EXPECT_FALSE(readStationsFile(folder.path() / files[i].first, &error));
        EXPECT_NE(error.find(messages[i]), std::string::npos) << error;
    }
    std::string error;
    // The missing file stands outside the loop because the loop writes each file before reading
    // it.
    EXPECT_FALSE(readStationsFile(folder.path() / "missing.m3u", &error));
    EXPECT_NE(error.find("cannot read the stations file"), std::string::npos) << error;
}

// The stations follow the library's channels in the channel list; a station's next song is its
// stream, named after the station, "Live", with no length.
TEST(StationsInTheApi, ChannelsAfterTheLibraryAndTheirStreamAsTheSong) {
    // This check comes before the fixture, whose constructor already runs ffmpeg to make its
    // tones.
    if (!test::haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg is needed to make the test library";
    }
    // Declared before the station, so it is destroyed after it and the music folder outlives the
    // station that serves it.
    test::TestLibrary fixture;
    StationOptions options;
    options.stations = {{"Radio Uno", "http://radio.example/live"}, {"My", "https://my.example/stream.pls"}};
    std::string error;
    const auto station = Station::start(fixture.root, options, &error);
    ASSERT_TRUE(station) << error;
    // The count is asked for instead of written down, so the checks below do not depend on how
    // many channels the fixture yields. Channel ids start at 1: with N library channels, the
    // stations sit at indexes N and N+1 and have the ids N+1 and N+2.
    const size_t libraryChannels = station->library().channels().size();

    const json channels =
        json::parse(test::curlGet(station->baseUrl() + "/j/app/radio/channels").body)["channels"];
    ASSERT_EQ(channels.size(), libraryChannels + 2);
    const std::string uno = std::to_string(libraryChannels + 1);
    const std::string mine = std::to_string(libraryChannels + 2);
    // Comparing the whole object also catches an extra or missing field. The abbreviation is the
    // name without its blank, and a station counts as one song.
    EXPECT_EQ(channels[libraryChannels],
              json({{"channel_id", uno}, {"name", "Radio Uno"}, {"abbr_en", "RadioUno"}, {"song_count", 1}}));
    EXPECT_EQ(channels[libraryChannels + 1]["channel_id"], mine);
    EXPECT_NE(channels[libraryChannels + 1]["abbr_en"], "My") << "a client hides channels abbreviated \"My\"";

    const test::HttpAnswer answer = test::curlGet(station->baseUrl() + peopleTarget(uno));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body), json({{"r", 0},
                                              {"song", json::array({{{"url", "http://radio.example/live"},
                                                                     {"picture", ""},
                                                                     {"artist", "Radio Uno"},
                                                                     {"title", "Live"},
                                                                     {"album", ""},
                                                                     {"length", 0}}})}}));
    EXPECT_EQ(json::parse(test::curlGet(station->baseUrl() + peopleTarget(mine)).body)["song"][0]["url"],
              "https://my.example/stream.pls");
    // N+3 is one past the last channel, so it must be unknown.
    EXPECT_EQ(test::curlGet(station->baseUrl() + peopleTarget(std::to_string(libraryChannels + 3))).status,
              404);
    // The library's own channels are unchanged.
    const json song = json::parse(test::curlGet(station->baseUrl() + peopleTarget("1")).body)["song"][0];
    // rfind with position 0 is a starts-with test: a library song is served from the station's own
    // /audio/ path, while a stream's address is handed out as configured.
    EXPECT_EQ(song["url"].get<std::string>().rfind(station->baseUrl() + "/audio/", 0), 0u);
}

TEST(StationsCommand, RepeatableMixableAndCheckedAtStart) {
    test::TempFolder folder;
    test::writeFile(folder.path() / "a.m3u", "#EXTM3U\n#EXTINF:-1,Alpha FM\nhttp://a.example/live\n");
    test::writeFile(folder.path() / "b.pls", "[playlist]\nFile1=http://b.example/live\nTitle1=Beta FM\n");
    test::writeFile(folder.path() / "bad.m3u", "just some words, not a playlist of any kind\n");
    const std::string station = test::shellQuote(ONDABAR_STATION_EXE);

    std::string output;
    EXPECT_EQ(test::runCommand(station + " --stations 2>&1", &output), 2);
    EXPECT_NE(output.find("--stations needs a file"), std::string::npos) << output;
    EXPECT_EQ(test::runCommand(station + " --stations " +
                                   test::shellQuote((folder.path() / "bad.m3u").string()) + " 2>&1",
                               &output),
              1);
    EXPECT_NE(output.find("names no http or https station"), std::string::npos) << output;
    EXPECT_EQ(test::runCommand(station + " --help", &output), 0);
    EXPECT_NE(output.find("--stations FILE"), std::string::npos);

    // Two files and the demo library: the demo's three channels, then the two stations. The
    // station listens on a port the system gives it and says which.
    test::StationProcess process(ONDABAR_STATION_EXE,
                                 {"--demo", "--stations", (folder.path() / "a.m3u").string(), "--stations",
                                  (folder.path() / "b.pls").string(), "--listen", "127.0.0.1:0"},
                                 folder.path().string());
    ASSERT_FALSE(process.url().empty()) << "the station never said where it listens: " << process.firstLine();
    output = test::curlGet(process.url() + "/j/app/radio/channels").body;
    EXPECT_EQ(process.stop(SIGTERM), 0);
    ASSERT_FALSE(output.empty()) << "the station never answered";
    const json channels = json::parse(output)["channels"];
    ASSERT_EQ(channels.size(), 5u) << output;
    EXPECT_EQ(channels[3]["name"], "Alpha FM");
    EXPECT_EQ(channels[3]["channel_id"], "4");
    EXPECT_EQ(channels[4]["name"], "Beta FM");
}

TEST(StationsCommand, StationsAloneServeOnlyTheStations) {
    test::TempFolder folder;
    test::writeFile(folder.path() / "a.m3u", "#EXTM3U\n#EXTINF:-1,Alpha FM\nhttp://a.example/live\n");
    test::StationProcess process(
        ONDABAR_STATION_EXE, {"--stations", (folder.path() / "a.m3u").string(), "--listen", "127.0.0.1:0"},
        folder.path().string(), {{"HOME", folder.path().string()}});
    ASSERT_FALSE(process.url().empty()) << "the station never said where it listens: " << process.firstLine();
    const std::string output = test::curlGet(process.url() + peopleTarget("1")).body;
    EXPECT_EQ(process.stop(SIGTERM), 0);
    ASSERT_FALSE(output.empty()) << "the station never answered";
    EXPECT_EQ(json::parse(output)["song"][0]["artist"], "Alpha FM") << output;
}

} // namespace
} // namespace ondabar::station
