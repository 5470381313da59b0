/*
 * Scans real folders on disk into a music catalogue and checks what comes out: channels, songs,
 * tags, pictures, lookups by id and the messages of failed scans. The fixture builds a new test
 * library for each of its tests and scans it once, so the test bodies only read the finished
 * catalogue. It skips when ffmpeg is absent. The tests outside the fixture need no sound files;
 * they cover bad roots, the extension table and the shortening of channel names.
 */
#include "StationTestSupport.h"
#include "station/ByteServing.h"
#include "station/MusicLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace ondabar::station {
namespace {

using test::TempFolder;
using test::TestLibrary;

class MusicLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveFfmpeg()) {
            GTEST_SKIP() << "ffmpeg is needed to make the test library";
        }
        // The folders must exist before the scan, and the fixture stays a member because tests
        // read the cover bytes and paths from it later.
        fixture_ = std::make_unique<TestLibrary>();
        std::string error;
        library_ = MusicLibrary::scan(fixture_->root, &error);
        // A fatal failure or a skip in SetUp keeps the test body from running, so the bodies use
        // library_ without checking it.
        ASSERT_TRUE(library_) << error;
    }

    // Returns the first song with this title, or null when there is none, so callers assert on the
    // result before using it. The pointer leads into library_ and must not outlive it.
    const Song* songNamed(const std::string& title) const {
        for (const Song& song : library_->songs()) {
            if (song.title == title) {
                return &song;
            }
        }
        return nullptr;
    }

    std::unique_ptr<TestLibrary> fixture_;
    std::shared_ptr<const MusicLibrary> library_;
};

// Channel ids are positions counted from 1. The fourth folder shows the special case for the name
// "My": its id is appended, giving "My4".
TEST_F(MusicLibraryTest, SubfoldersWithAudioBecomeChannelsInNameOrderThenTheRootsOwnFiles) {
    struct Expected {
        const char* id;
        const char* name;
        const char* abbreviation;
        size_t songs;
    };
    const Expected expected[] = {
        {"1", "Alpha", "Alpha", 3}, {"2", "Beta", "Beta", 2},   {"3", "Gamma", "Gamma", 1},
        {"4", "My", "My4", 1},      {"5", "Music", "Music", 1},
    };
    // Fatal, because the loop below indexes channels() by the expected count.
    ASSERT_EQ(library_->channels().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Channel& channel = library_->channels()[i];
        EXPECT_EQ(channel.id, expected[i].id);
        EXPECT_EQ(channel.name, expected[i].name);
        EXPECT_EQ(channel.abbreviation, expected[i].abbreviation);
        EXPECT_EQ(channel.songIndexes.size(), expected[i].songs) << channel.name;
    }
}

TEST_F(MusicLibraryTest, SongsCarryTagsOrNamesFromTheirFileLengthAndPicture) {
    const Song* tagged = songNamed("First");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->artist, "Ann");
    EXPECT_EQ(tagged->album, "Album A");
    EXPECT_EQ(tagged->mimeType, "audio/mpeg");
    // Either whole second passes, so the test doesn't depend on how a fraction is rounded.
    EXPECT_GE(tagged->lengthSeconds, 1);
    EXPECT_LE(tagged->lengthSeconds, 2);
    EXPECT_GT(tagged->bitrateKbps, 0);
    // A negative index means the song has no picture. This has to stop the test, since the cast
    // below would turn -1 into a huge index.
    ASSERT_GE(tagged->pictureIndex, 0) << "cover.jpg beside the song";
    const Picture& cover = library_->pictures()[static_cast<size_t>(tagged->pictureIndex)];
    EXPECT_EQ(cover.mimeType, "image/jpeg");
    EXPECT_EQ(MusicLibrary::readPicture(cover), fixture_->coverBytes);

    const Song* named = songNamed("Second");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->artist, "Bob");

    const Song* flac = songNamed("Lossless");
    ASSERT_TRUE(flac);
    EXPECT_EQ(flac->mimeType, "audio/flac");
    EXPECT_EQ(flac->pictureIndex, -1);

    const Song* wav = songNamed("a3");
    ASSERT_TRUE(wav) << "a WAV without tags is named after its file";
    EXPECT_EQ(wav->mimeType, "audio/wav");
    EXPECT_EQ(wav->artist, "Unknown Artist");
}

TEST_F(MusicLibraryTest, LinksLeadingOutsideTheRootAreLeftOut) {
    const Channel* gamma = library_->findChannel("3");
    ASSERT_TRUE(gamma);
    ASSERT_EQ(gamma->songIndexes.size(), 1u);
    // Resolved to its real path, so a song reached by following the link would compare equal and
    // be caught.
    const fs::path outside = fs::canonical(fixture_->outsideFile);
    for (const Song& song : library_->songs()) {
        EXPECT_NE(song.path, outside);
        // With a start position of 0, rfind matches only at the beginning, so 0 means "starts
        // with". The added slash keeps out a sibling folder whose name merely begins like the
        // root's.
        EXPECT_EQ(song.path.string().rfind(library_->root().string() + "/", 0), 0u) << song.path;
    }
}

TEST_F(MusicLibraryTest, LookupsAcceptOnlyTheIdsTheyIssued) {
    const Song& first = library_->songs().front();
    // Compares addresses: the lookup must return the catalogue's own entry, not an equal copy.
    EXPECT_EQ(library_->findSong(first.fileName), &first);
    // Paths are not ids, even when they name a file that is in the library, and neither is a valid
    // id with something appended.
    for (const std::string& bad :
         std::vector<std::string>{"", "..", "../Alpha/a1.mp3", "Alpha/a1.mp3", first.fileName + "/",
                                  fixture_->root.string() + "/Alpha/a1.mp3"}) {
        EXPECT_EQ(library_->findSong(bad), nullptr) << bad;
        EXPECT_EQ(library_->findPicture(bad), nullptr) << bad;
    }
    // The five channels have ids 1 to 5, so 0 and 6 lie just outside on each side.
    EXPECT_EQ(library_->findChannel("0"), nullptr);
    EXPECT_EQ(library_->findChannel("6"), nullptr);
}

TEST(MusicLibraryScan, MissingEmptyOrFileRootsFailWithAMessage) {
    TempFolder folder;
    // The subfolder holds only a text file, so the failure comes from the lack of audio, not from
    // the lack of folders.
    fs::create_directories(folder.path() / "empty" / "sub");
    test::writeFile(folder.path() / "empty" / "sub" / "readme.txt", "text");
    test::writeFile(folder.path() / "plain.txt", "text");
    struct Case {
        fs::path root;
        const char* message;
    };
    const Case cases[] = {
        {folder.path() / "missing", "No such file"},
        {folder.path() / "empty", "holds no audio"},
        {folder.path() / "plain.txt", "not a folder"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(MusicLibrary::scan(c.root, &error)) << c.root;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The message must name the folder as well as the cause.
        EXPECT_NE(error.find(c.root.string()), std::string::npos) << error;
    }
}

TEST(MusicLibraryScan, EveryAudioExtensionHasAnAudioMimeType) {
    for (const char* extension : {"mp3", "m4a", "mp4", "aac", "wav", "aif", "aiff", "aifc", "caf", "ac3",
                                  "3gp", "flac", "ogg", "oga", "opus"}) {
        EXPECT_TRUE(isAudioExtension(extension)) << extension;
        EXPECT_EQ(mimeTypeForExtension(extension).rfind("audio/", 0), 0u) << extension;
    }
    EXPECT_FALSE(isAudioExtension("txt"));
    EXPECT_FALSE(isAudioExtension("MP3")) << "extensions are lower-cased before the lookup";
}

TEST(ChannelAbbreviation, IsShortLatinAndNeverMy) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // Every case uses the id "7". Two words are joined, three become initials, and accents are
    // dropped. A long single word is cut to 12 characters, as in "Supercalifra". "My" in either
    // case gets the id appended, and a name that leaves no Latin letters becomes "Ch" plus the id.
    const Case cases[] = {
        {"Jazz", "Jazz"},
        {"jazz classics", "JazzClassics"},
        {"Sunday Morning Coffee", "SMC"},
        {"Café Olé", "CafeOle"},
        {"Überlänge", "Uberlange"},
        {"My", "My7"},
        {"my", "My7"},
        {"Радио", "Ch7"},
        {"---", "Ch7"},
        {"Supercalifragilistic", "Supercalifra"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(abbreviateChannelName(c.name, "7"), c.expected) << c.name;
    }
}

} // namespace
} // namespace ondabar::station
