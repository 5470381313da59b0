// Station playlists as text: the PLS, M3U and XSPF parsers, the judgement of a resource's first
// bytes, and what an entry may resolve to.
#include "datasources/playlists/Playlist.h"
#include "datasources/playlists/PlaylistLocation.h"
#include "datasources/playlists/PlaylistSniffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ondabar::playlist {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>; // location, title

Entries entriesOf(const ParseResult& result) {
    Entries out;
    for (const auto& e : result.entries)
        out.emplace_back(e.location, e.title);
    return out;
}

struct ParseCase {
    const char* name;
    Format format;
    std::string text;
    Entries entries;
    std::string error; // a part of the expected message; empty for success
};

class Parsers : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parsers, ReadEntriesOrGiveAClearError) {
    const ParseCase& c = GetParam();
    const ParseResult result = parse(c.format, c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(entriesOf(result), c.entries);
    } else {
        EXPECT_FALSE(result.ok());
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
        EXPECT_TRUE(result.entries.empty());
    }
}

// `count` lines made by `line` from the numbers 1 to `count`.
template <typename Line> std::string numbered(int count, Line line) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += line(std::to_string(i));
    return text;
}
std::string plsFiles(int count) {
    return "[playlist]\n" +
           numbered(count, [](const std::string& n) { return "File" + n + "=http://s/" + n + "\n"; });
}
std::string m3uUrls(int count) {
    return numbered(count, [](const std::string& n) { return "http://s/" + n + "\n"; });
}

std::string xspfTracks(int count) {
    std::string text = "<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\"><trackList>";
    for (int i = 1; i <= count; ++i)
        text += "<track><location>http://s/" + std::to_string(i) + "</location></track>";
    return text + "</trackList></playlist>";
}

const std::string kOverOneMiB = "[playlist]\nFile1=http://s/1\n" + std::string(kMaxPlaylistBytes, '#');

INSTANTIATE_TEST_SUITE_P(
    Playlists, Parsers,
    ::testing::Values(
        ParseCase{"PlsTypical",
                  Format::Pls,
                  "[playlist]\nNumberOfEntries=2\nFile1=http://a.example/live\nTitle1=Radio One\nLength1=-1\n"
                  "File2=http://b.example/live\nVersion=2\n",
                  {{"http://a.example/live", "Radio One"}, {"http://b.example/live", ""}},
                  ""},
        ParseCase{"PlsOrderCaseCrlfBom",
                  Format::Pls,
                  "\xEF\xBB\xBF[Playlist]\r\nfile2 = http://b\r\nFILE1=http://a\r\ntitle2=Caf\xE9\r\n",
                  {{"http://a", ""}, {"http://b", "Caf\xC3\xA9"}},
                  ""},
        ParseCase{
            "PlsRepeatedAndOddKeys",
            Format::Pls,
            "[playlist]\nFile1=http://first\nFile1=http://again\nFile=http://x\nFilex=http://y\nFile0=z\n"
            "; a comment\nFile3=\n",
            {{"http://first", ""}},
            ""},
        ParseCase{"PlsTooManyEntries", Format::Pls, plsFiles(101), {}, "more than 100 entries"},
        ParseCase{"PlsNoEntries", Format::Pls, "[playlist]\nNumberOfEntries=0\n", {}, "no entries"},
        ParseCase{"PlsTooLarge", Format::Pls, kOverOneMiB, {}, "larger than 1 MiB"},
        ParseCase{"M3uPlain",
                  Format::M3u,
                  "http://a/1\n\n  http://b/2  \nrelative/c.mp3",
                  {{"http://a/1", ""}, {"http://b/2", ""}, {"relative/c.mp3", ""}},
                  ""},
        ParseCase{"M3uExtended",
                  Format::M3u,
                  "#EXTM3U\r\n#EXTINF:-1,Radio One\r\nhttp://a/1\r\n"
                  "#EXTINF:123 tvg-name=\"x, y\" logo=\"l.png\",Artist - Show\r\nb.mp3\r\nc.mp3\r\n",
                  {{"http://a/1", "Radio One"}, {"b.mp3", "Artist - Show"}, {"c.mp3", ""}},
                  ""},
        ParseCase{"M3uCommentsAndLoneCr",
                  Format::M3u,
                  "# my stations\r#EXTM3U\rhttp://a\r#EXTINF:0,\xE9t\xE9\rhttp://b",
                  {{"http://a", ""}, {"http://b", "\xC3\xA9t\xC3\xA9"}},
                  ""},
        ParseCase{"M3uTooManyEntries", Format::M3u, m3uUrls(101), {}, "more than 100 entries"},
        ParseCase{"M3uOnlyComments", Format::M3u, "#EXTM3U\n#EXTINF:-1,Nothing\n", {}, "no entries"},
        ParseCase{
            "XspfTracks",
            Format::Xspf,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- stations -->\n"
            "<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">\n <title>Mine</title>\n"
            " <location>http://not/a/track</location>\n <trackList>\n"
            "  <track><title>One &amp; Two</title><location>http://a/1?x=1&amp;y=2</location>\n"
            "         <location> http://mirror/1 </location></track>\n"
            "  <track><location><![CDATA[rel/two.ogg]]></location><title>&#x44;&#233;ux</title></track>\n"
            "  <track><title>No location</title></track>\n"
            " </trackList>\n</playlist>\n",
            {{"http://a/1?x=1&y=2", "One & Two"},
             {"http://mirror/1", "One & Two"},
             {"rel/two.ogg", "D\xC3\xA9ux"}},
            ""},
        ParseCase{
            "XspfPrefixedAndDoctype",
            Format::Xspf,
            "<!DOCTYPE playlist [<!ENTITY e \"expanded\">]><x:playlist xmlns:x=\"http://xspf.org/ns/0/\">"
            "<x:trackList><x:track><x:location>http://a/1</x:location></x:track></x:trackList>"
            "</x:playlist>",
            {{"http://a/1", ""}},
            ""},
        ParseCase{"XspfDeclaredEntityIsNeverExpanded",
                  Format::Xspf,
                  "<!DOCTYPE playlist [<!ENTITY e \"http://evil/\">]><playlist><trackList><track>"
                  "<location>&e;x</location></track></trackList></playlist>",
                  {},
                  "unknown entity &e;"},
        ParseCase{"XspfOtherRoot", Format::Xspf, "<html><body>404</body></html>", {}, "not an XSPF playlist"},
        ParseCase{"XspfUnclosed",
                  Format::Xspf,
                  "<playlist><trackList><track><location>http://a",
                  {},
                  "malformed XML"},
        ParseCase{"XspfMismatchedEnd",
                  Format::Xspf,
                  "<playlist><trackList></track></trackList></playlist>",
                  {},
                  "closes no open element"},
        ParseCase{"XspfDeep",
                  Format::Xspf,
                  "<playlist>" + numbered(80, [](const std::string& n) { return "<a" + n + " x='1'>"; }),
                  {},
                  "nested too deeply"},
        ParseCase{"XspfNoTracks", Format::Xspf, "<playlist><trackList/></playlist>", {}, "no entries"},
        ParseCase{"XspfTooManyEntries", Format::Xspf, xspfTracks(101), {}, "more than 100 entries"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Parsers, HundredEntriesAreTheLimitNotAnError) {
    EXPECT_EQ(parsePls(plsFiles(100)).entries.size(), 100u);
    EXPECT_EQ(parseM3u(m3uUrls(100)).entries.size(), 100u);
    EXPECT_EQ(parseXspf(xspfTracks(100)).entries.size(), 100u);
}

TEST(Parsers, HlsIsToldApartFromStationPlaylists) {
    EXPECT_TRUE(hasHlsTags("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg1.ts\n"));
    EXPECT_TRUE(hasHlsTags("#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=128000\r\nlow/index.m3u8\r\n"));
    EXPECT_FALSE(hasHlsTags("#EXTM3U\n#EXTINF:-1,Radio One\nhttp://a/1\n"));
    EXPECT_FALSE(hasHlsTags("http://a/#EXT-X-not-a-tag\n"));
}

// ---- Judging the first bytes ----

struct SniffCase {
    const char* name;
    const char* contentType;
    const char* extension;
    std::string bytes;
    bool atEnd;
    ContentKind kind;
    Format format; // for Playlist
};

class Sniffing : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniffing, BytesDecideFirstThenTheLabels) {
    const SniffCase& c = GetParam();
    const Sniffed sniffed = sniffContent(c.contentType, c.extension, c.bytes, c.atEnd);
    EXPECT_EQ(sniffed.kind, c.kind);
    if (c.kind == ContentKind::Playlist && sniffed.kind == ContentKind::Playlist) {
        EXPECT_EQ(sniffed.format, c.format);
    }
}

const std::string kMp3Frame("\xFF\xFB\x90\x64\x00\x00\x00\x00", 8);

INSTANTIATE_TEST_SUITE_P(
    Content, Sniffing,
    ::testing::Values(
        SniffCase{"Id3",
                  "audio/mpeg",
                  "",
                  std::string("ID3\x04\x00\x00\x00\x00\x01\x02", 10),
                  false,
                  ContentKind::Audio,
                  {}},
        SniffCase{"Mp3SyncOfThreeBytes", "", "", "\xFF\xFB\x90", false, ContentKind::Audio, {}},
        SniffCase{
            "AudioLabelledAsPlaylist", "audio/x-scpls", "pls", kMp3Frame, false, ContentKind::Audio, {}},
        SniffCase{"WavLabelledOctetStream",
                  "application/octet-stream",
                  "",
                  std::string("RIFF\x24\x08\x00\x00WAVE", 12),
                  false,
                  ContentKind::Audio,
                  {}},
        SniffCase{"PlsLabelledAsAudio", "audio/mpeg", "mp3", "[playlist]\nFile1=http://a/1\n", false,
                  ContentKind::Playlist, Format::Pls},
        SniffCase{"PlsAfterBomAndBlankLines", "", "", "\xEF\xBB\xBF\r\n\r\n  [PLAYLIST]\r\nFile1=x\r\n",
                  false, ContentKind::Playlist, Format::Pls},
        SniffCase{"PlsWithoutSection", "", "", "File1=http://a/1\nTitle1=A\n", false, ContentKind::Playlist,
                  Format::Pls},
        SniffCase{"M3uLabelledAsHtml", "text/html", "", "#EXTM3U\n#EXTINF:-1,A\nhttp://a/1\n", false,
                  ContentKind::Playlist, Format::M3u},
        SniffCase{"BareUrlList", "text/plain", "", "http://a/1\nhttp://a/2\n", false, ContentKind::Playlist,
                  Format::M3u},
        SniffCase{"CommentedM3u", "", "", "# my radio stations\nhttp://a/1\n", false, ContentKind::Playlist,
                  Format::M3u},
        SniffCase{"Xspf", "text/xml", "",
                  "<?xml version=\"1.0\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">", false,
                  ContentKind::Playlist, Format::Xspf},
        SniffCase{"RelativeM3uByContentType", "audio/x-mpegurl; charset=utf-8", "", "stream.mp3\nother.mp3\n",
                  false, ContentKind::Playlist, Format::M3u},
        SniffCase{"RelativeM3uByExtension", "", "M3U", "stream.mp3\nother.mp3\n", false,
                  ContentKind::Playlist, Format::M3u},
        SniffCase{"XspfByContentType", "application/xspf+xml", "",
                  "<?xml version=\"1.0\"?>\n<!-- long comment -->", true, ContentKind::Playlist,
                  Format::Xspf},
        SniffCase{"HtmlPage",
                  "text/html",
                  "",
                  "<!DOCTYPE html><html><body>Not found</body></html>",
                  false,
                  ContentKind::Text,
                  {}},
        SniffCase{"HtmlPageNamedM3u",
                  "",
                  "m3u",
                  "<html><body>Moved elsewhere, sorry about that</body></html>",
                  false,
                  ContentKind::Text,
                  {}},
        SniffCase{"ShortStartWaits", "", "", "#EX", false, ContentKind::NeedMoreBytes, {}},
        SniffCase{"ShortStartAtTheEnd", "", "", "#EX", true, ContentKind::Text, {}},
        SniffCase{"NothingYet", "", "", "", false, ContentKind::NeedMoreBytes, {}},
        SniffCase{"EmptyAtTheEnd", "", "", "", true, ContentKind::Text, {}},
        SniffCase{"LongTextDecidesWithoutWaiting",
                  "",
                  "",
                  std::string(kMaxSniffBytes, ' ') + "[playlist]",
                  false,
                  ContentKind::Text,
                  {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Sniffing, ExtensionsOfPathsAndUrls) {
    EXPECT_EQ(extensionOfUrl("http://h/a/list.PLS?x=1.mp3#y"), "PLS");
    EXPECT_EQ(extensionOfUrl("http://radio.pls"), "");
    EXPECT_EQ(extensionOfUrl("http://h/dir.m3u/stream"), "");
    EXPECT_EQ(extensionOfPath("/home/u/My list.m3u8"), "m3u8");
    EXPECT_EQ(extensionOfPath("/home/u/.hidden"), "");
}

// ---- Where entries may lead ----

TEST(Locations, ReferencesResolveAsUrlsDo) {
    const char* base = "http://a/b/c/d;p?q";
    const std::pair<const char*, const char*> cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"", "http://a/b/c/d;p?q"},
        {"../g", "http://a/b/g"},
        {"../../../g", "http://a/g"},
        {"..", "http://a/b/"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"/./g", "http://a/g"},
        {"HTTP://Other/x", "http://Other/x"},
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(resolveReference(base, reference), expected) << reference;
}

struct EntryCase {
    const char* location;
    bool xspf;
    std::optional<Target> target; // empty: refused
};

void expectResolutions(const Origin& origin, const std::vector<EntryCase>& cases) {
    for (const auto& c : cases) {
        const Resolved resolved = resolveEntry(origin, c.location, c.xspf);
        if (c.target) {
            EXPECT_EQ(resolved.target, c.target) << c.location << ": " << resolved.refusal;
        } else {
            EXPECT_FALSE(resolved.target.has_value()) << c.location << " -> " << resolved.target->location;
            EXPECT_FALSE(resolved.refusal.empty()) << c.location;
        }
    }
}

Target web(const char* url) {
    return Target{Target::Kind::Http, url};
}
Target file(const char* path) {
    return Target{Target::Kind::File, path};
}

TEST(Locations, ARemotePlaylistNamesOnlyWebResources) {
    const Origin origin{false, "http://radio.example/lists/a.m3u", ""};
    expectResolutions(origin, {
                                  {"http://s.example:8000/live", false, web("http://s.example:8000/live")},
                                  {"HTTPS://s.example/live", false, web("https://s.example/live")},
                                  {"stream.mp3", false, web("http://radio.example/lists/stream.mp3")},
                                  {"../x/y.mp3", false, web("http://radio.example/x/y.mp3")},
                                  {"/etc/passwd", false, web("http://radio.example/etc/passwd")},
                                  {"//other.example/z", false, web("http://other.example/z")},
                                  {"my song.mp3", false, web("http://radio.example/lists/my%20song.mp3")},
                                  {"caf\xC3\xA9.mp3", false, web("http://radio.example/lists/caf%C3%A9.mp3")},
                                  {"rel/two%20.ogg", true, web("http://radio.example/lists/rel/two%20.ogg")},
                                  {"file:///etc/passwd", false, std::nullopt},
                                  {"FILE:///home/u/a.mp3", true, std::nullopt},
                                  {"ftp://s/a.mp3", false, std::nullopt},
                                  {"rtsp://s/live", false, std::nullopt},
                                  {"javascript:alert(1)", false, std::nullopt},
                                  {"C:\\Music\\a.mp3", false, std::nullopt},
                                  {"http:///no-host", false, std::nullopt},
                                  {"http://s/a\r\nHost: evil", false, std::nullopt},
                              });
}

TEST(Locations, ALocalPlaylistMayNameLocalFiles) {
    const Origin origin{true, "", "/home/u/lists/a.m3u"};
    expectResolutions(origin, {
                                  {"song.mp3", false, file("/home/u/lists/song.mp3")},
                                  {"../music/b c #1.mp3", false, file("/home/u/music/b c #1.mp3")},
                                  {"/srv/x.mp3", false, file("/srv/x.mp3")},
                                  {"file:///srv/a%20b.mp3", false, file("/srv/a b.mp3")},
                                  {"file://localhost/srv/../x.mp3", false, file("/x.mp3")},
                                  {"songs/a%20b.mp3", true, file("/home/u/lists/songs/a b.mp3")},
                                  {"http://s/live", false, web("http://s/live")},
                                  {"file://otherhost/x.mp3", false, std::nullopt},
                                  {"smb://host/share/x.mp3", false, std::nullopt},
                              });
}

TEST(Locations, UrlsGivenToThePlayer) {
    EXPECT_EQ(targetForUrl("file:///home/u/My%20list.pls"), file("/home/u/My list.pls"));
    EXPECT_EQ(targetForUrl("http://h:8000/a.pls#x"), web("http://h:8000/a.pls"));
    EXPECT_EQ(targetForUrl("ftp://h/a.pls"), std::nullopt);
    EXPECT_EQ(schemeOf("c:\\x"), "");
    EXPECT_EQ(schemeOf("Svn+SSH://h"), "svn+ssh");
}

} // namespace
} // namespace ondabar::playlist
