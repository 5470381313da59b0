// Editing the user's stations file: URLs refused with their reason, stations added and removed
// with every other line kept as it was, and the file replaced atomically.

#include "station/StationsFile.h"
#include "tests/common/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace ondabar::station {
namespace {

using ondabar::testing::TempFolder;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StationsFileEdit, StationUrlsAreHttpOrHttpsWithAHost) {
    struct Case {
        const char* url;
        const char* refusal; // a part of the reason; null when the URL is taken
    };
    const Case cases[] = {
        {"http://radio.example/live", nullptr},
        {"HTTPS://Radio.Example:8443/a.m3u?x=1", nullptr},
        {"ftp://x", "only http and https stations can be played; this one is ftp"},
        {"file:///etc/passwd", "this one is file"},
        {"/home/me/song.mp3", "it is not a URL"},
        {"radio.example/live", "it is not a URL"},
        {"http://", "names no host"},
        {"http://radio.example/a b", "no blanks or control characters"},
        {"http://radio.example/a\n#EXTINF:-1,x", "no blanks or control characters"},
        {"", "no URL was given"},
    };
    for (const auto& c : cases) {
        const auto refusal = stationUrlRefusal(c.url);
        if (!c.refusal) {
            EXPECT_FALSE(refusal) << c.url << ": " << *refusal;
        } else {
            ASSERT_TRUE(refusal) << c.url;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << c.url << ": " << *refusal;
        }
    }
}

TEST(StationsFileEdit, AddingAppendsAnEntryAndKeepsEveryLine) {
    EXPECT_EQ(withStationAdded("", {"Jazz FM", "http://jazz.example/live"}),
              "#EXTM3U\n#EXTINF:-1,Jazz FM\nhttp://jazz.example/live\n");
    const std::string mine = "#EXTM3U\n# my own note\n#EXTINF:-1,Old\nhttp://old.example/\n\n";
    EXPECT_EQ(withStationAdded(mine, {"New", "https://new.example/x"}),
              mine + "#EXTINF:-1,New\nhttps://new.example/x\n");
    // No line break at the end, a name with a line break, no name at all.
    EXPECT_EQ(withStationAdded("#EXTM3U\nhttp://a.example/", {"Two\nLines", "http://b.example/"}),
              "#EXTM3U\nhttp://a.example/\n#EXTINF:-1,Two Lines\nhttp://b.example/\n");
    EXPECT_EQ(withStationAdded("#EXTM3U\n", {"", "http://user:secret@c.example:8000/live"}),
              "#EXTM3U\n#EXTINF:-1,c.example:8000\nhttp://user:secret@c.example:8000/live\n");
}

TEST(StationsFileEdit, RemovingTakesTheEntryAndItsTitleOnly) {
    const std::string text = "#EXTM3U\r\n"
                             "# Stations of mine\r\n"
                             "#EXTINF:-1,Keep\r\n"
                             "http://keep.example/\r\n"
                             "#EXTINF:-1,Gone\r\n"
                             "# a note between the title and its entry\r\n"
                             "http://gone.example/\r\n"
                             "\r\n"
                             "http://bare.example/\r\n";
    EXPECT_EQ(withStationRemoved(text, "http://gone.example/"), "#EXTM3U\r\n"
                                                                "# Stations of mine\r\n"
                                                                "#EXTINF:-1,Keep\r\n"
                                                                "http://keep.example/\r\n"
                                                                "# a note between the title and its entry\r\n"
                                                                "\r\n"
                                                                "http://bare.example/\r\n");
    // An entry without a title of its own does not take the title of the entry before it.
    EXPECT_EQ(withStationRemoved(text, "http://bare.example/"),
              text.substr(0, text.size() - std::string("http://bare.example/\r\n").size()));
    EXPECT_FALSE(withStationRemoved(text, "http://elsewhere.example/"));
    EXPECT_FALSE(withStationRemoved(text, "http://keep.example")) << "whole lines only";
}

TEST(StationsFileEdit, TheFileIsReplacedAtomicallyAndKeepsItsMode) {
    TempFolder folder("stations-edit");
    const auto file = folder / "stations.m3u";
    std::string error;
    // A file that does not exist yet is made.
    ASSERT_TRUE(addStationToFile(folder / "new" / "stations.m3u", {"A", "http://a.example/"}, &error))
        << error;
    EXPECT_EQ(readText(folder / "new" / "stations.m3u"), "#EXTM3U\n#EXTINF:-1,A\nhttp://a.example/\n");

    folder.file("stations.m3u", "#EXTM3U\n# keep me\n#EXTINF:-1,Other\nhttp://other.example/\n");
    ::chmod(file.c_str(), 0600);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(addStationToFile(file, {"Mine", "http://mine.example/"}, &error)) << error;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(readText(file),
              "#EXTM3U\n# keep "
              "me\n#EXTINF:-1,Other\nhttp://other.example/\n#EXTINF:-1,Mine\nhttp://mine.example/\n");
    const auto stations = readStationsFileIfAny(file, &error);
    ASSERT_TRUE(stations) << error;
    ASSERT_EQ(stations->size(), 2u);
    EXPECT_EQ((*stations)[1].name, "Mine");

    // Refusals name their reason and leave the file as it is.
    const std::string kept = readText(file);
    EXPECT_FALSE(addStationToFile(file, {"Again", "http://mine.example/"}, &error));
    EXPECT_NE(error.find("is one of your stations already (Mine)"), std::string::npos) << error;
    EXPECT_FALSE(addStationToFile(file, {"Ftp", "ftp://x"}, &error));
    EXPECT_NE(error.find("ftp://x cannot be added: only http and https"), std::string::npos) << error;
    EXPECT_FALSE(removeStationFromFile(file, "http://unknown.example/", &error));
    EXPECT_NE(error.find("is not in"), std::string::npos) << error;
    EXPECT_FALSE(
        addStationToFile(folder.file("list.pls", "[playlist]\nFile1=http://a.example/\nNumberOfEntries=1\n"),
                         {"P", "http://p.example/"}, &error));
    EXPECT_NE(error.find("M3U files only"), std::string::npos) << error;
    EXPECT_EQ(readText(file), kept);

    // Removing the last stations leaves the user's lines, and no station.
    ASSERT_TRUE(removeStationFromFile(file, "http://mine.example/", &error)) << error;
    ASSERT_TRUE(removeStationFromFile(file, "http://other.example/", &error)) << error;
    EXPECT_EQ(readText(file), "#EXTM3U\n# keep me\n");
    const auto none = readStationsFileIfAny(file, &error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->empty());
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

} // namespace
} // namespace ondabar::station
