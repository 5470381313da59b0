// The recorder driven as the player drives its packet tap: files cut by title, named, marked and
// tagged, raw AAC turned into ADTS, and the failures that end a recording (a full disk, a disk that
// cannot keep up, a folder that cannot be made, a stream that cannot be recorded).

#include "recording/Id3Tag.h"
#include "recording/StreamRecorder.h"
#include "tests/common/SmallTmpfs.h"
#include "tests/common/TempFolder.h"

#include <gtest/gtest.h>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace ondabar::recording {
namespace {

using ondabar::testing::TempFolder;

// What the recorder reported, waited for without sleeping.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> finished; // file name, partial
    std::string stoppedReason;
    bool ended = false;

    StreamRecorder::Events events() {
        StreamRecorder::Events e;
        e.fileFinished = [this](const std::filesystem::path& path, bool partial) {
            std::lock_guard lock(mutex);
            finished.emplace_back(path.filename().string(), partial);
            changed.notify_all();
        };
        e.stopped = [this](const std::string& reason) {
            std::lock_guard lock(mutex);
            stoppedReason = reason;
            changed.notify_all();
        };
        e.ended = [this] {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
        };
        return e;
    }
    bool waitUntil(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }
};

audio::AudioStreamBasicDescription formatOf(uint32_t id) {
    audio::AudioStreamBasicDescription f{};
    f.mFormatID = id;
    f.mSampleRate = 44100;
    f.mChannelsPerFrame = 2;
    return f;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Feeds `text` as one batch of constant-size packets.
void feed(StreamRecorder& recorder, const std::string& text) {
    const auto bytes = bytesOf(text);
    recorder.tapPackets(bytes, 1, nullptr);
}

TEST(StreamRecorder, CutsOneFileForEachTitleAndMarksTheFirstAndLastPartial) {
    TempFolder folder("recorder");
    Reports reports;
    std::string error;
    auto recorder = StreamRecorder::start(folder.path(), reports.events(), &error);
    ASSERT_TRUE(recorder) << error;
    recorder->setItemTitle(RPLQueueItemId("http://radio/live"), "My Station");

    // A live stream joined as it plays: its first title names what was playing already.
    recorder->tapStreamBegan(RPLQueueItemId("http://radio/live"), false);
    recorder->tapFormat(formatOf(audio::kFormatMPEGLayer3), audio::kFileTypeMP3, {});
    feed(*recorder, "joined-");
    recorder->tapTitle("First Artist - Opening");
    feed(*recorder, "rest-of-first");
    recorder->tapTitle("Second Artist - Middle");
    feed(*recorder, "second");
    recorder->tapTitle("Second Artist - Middle"); // announced again: no cut
    feed(*recorder, "-still");
    recorder->tapTitle("First Artist - Opening"); // whole this time: a name of its own
    feed(*recorder, "third");
    recorder->tapTitle("Second Artist - Middle"); // a name taken: numbered
    feed(*recorder, "again");
    recorder->tapTitle("Last - Song");
    feed(*recorder, "fourth");
    recorder->stop();
    ASSERT_TRUE(reports.waitUntil([&] { return reports.ended; }));

    const std::vector<std::pair<std::string, bool>> expected = {
        {"First Artist - Opening (partial).mp3", true},
        {"Second Artist - Middle.mp3", false},
        {"First Artist - Opening.mp3", false},
        {"Second Artist - Middle (2).mp3", false},
        {"Last - Song (partial).mp3", true},
    };
    EXPECT_EQ(reports.finished, expected);
    EXPECT_TRUE(reports.stoppedReason.empty()) << reports.stoppedReason;

    // Each file: its padded tag, then exactly the packets of its title.
    const std::map<std::string, std::string> audio = {
        {"First Artist - Opening (partial).mp3", "joined-rest-of-first"},
        {"Second Artist - Middle.mp3", "second-still"},
        {"First Artist - Opening.mp3", "third"},
        {"Second Artist - Middle (2).mp3", "again"},
        {"Last - Song (partial).mp3", "fourth"},
    };
    for (const auto& [name, bytes] : audio) {
        const std::string text = fileText(folder / name);
        ASSERT_EQ(text.size(), kReservedTagBytes + bytes.size()) << name;
        EXPECT_EQ(text.substr(0, 3), "ID3") << name;
        EXPECT_EQ(text.substr(kReservedTagBytes), bytes) << name;
    }
    // Tags as a tag reader finds them (the first file's written again once its title was known).
    TagLib::MPEG::File first((folder / "First Artist - Opening (partial).mp3").c_str());
    ASSERT_TRUE(first.ID3v2Tag());
    EXPECT_EQ(first.ID3v2Tag()->artist().to8Bit(true), "First Artist");
    EXPECT_EQ(first.ID3v2Tag()->title().to8Bit(true), "Opening");
    EXPECT_NE(first.ID3v2Tag()->comment().to8Bit(true).find("Partial"), std::string::npos);
    TagLib::MPEG::File second((folder / "Second Artist - Middle.mp3").c_str());
    ASSERT_TRUE(second.ID3v2Tag());
    EXPECT_EQ(second.ID3v2Tag()->title().to8Bit(true), "Middle");
    EXPECT_TRUE(second.ID3v2Tag()->comment().isEmpty());
    // No .part file is left.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST(StreamRecorder, AnItemReadFromItsStartToItsEndIsOneWholeFile) {
    TempFolder folder("recorder");
    Reports reports;
    std::string error;
    auto recorder = StreamRecorder::start(folder.path(), reports.events(), &error);
    ASSERT_TRUE(recorder) << error;
    recorder->setItemTitle(RPLQueueItemId("song-1"), "Band - Whole Song");
    recorder->tapStreamBegan(RPLQueueItemId("song-1"), true);
    recorder->tapFormat(formatOf(audio::kFormatMPEGLayer3), audio::kFileTypeMP3, {});
    feed(*recorder, "all of it");
    recorder->tapStreamEnded(true);
    // The next item, left before its end.
    recorder->tapStreamBegan(RPLQueueItemId("song-2"), true);
    recorder->tapFormat(formatOf(audio::kFormatMPEGLayer3), audio::kFileTypeMP3, {});
    feed(*recorder, "some");
    recorder->tapStreamBegan(RPLQueueItemId("song-3"), true);
    recorder->stop();
    ASSERT_TRUE(reports.waitUntil([&] { return reports.ended; }));
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Band - Whole Song.mp3", false},
        {"Recording (partial).mp3", true},
    };
    EXPECT_EQ(reports.finished, expected);
}

TEST(StreamRecorder, RawAacGetsAdtsHeadersAndAdtsFramesStayAsTheyAre) {
    TempFolder folder("recorder");
    Reports reports;
    std::string error;
    auto recorder = StreamRecorder::start(folder.path(), reports.events(), &error);
    ASSERT_TRUE(recorder) << error;
    recorder->tapStreamBegan(RPLQueueItemId("aac"), false);
    // Raw packets from an MP4, with their AudioSpecificConfig (AAC-LC, 44.1 kHz, stereo).
    recorder->tapFormat(formatOf(audio::kFormatMPEG4AAC), audio::kFileTypeM4A,
                        std::vector<uint8_t>{0x12, 0x10});
    const std::vector<uint8_t> raw = {1, 2, 3, 4, 5};
    const audio::AudioStreamPacketDescription rawPackets[] = {{0, 0, 2}, {2, 0, 3}};
    recorder->tapPackets(raw, 2, rawPackets);
    // A packet that already is an ADTS frame.
    const auto header = adtsHeader(AdtsConfig{1, 4, 2}, 2);
    std::vector<uint8_t> adts(header.begin(), header.end());
    adts.push_back(9);
    adts.push_back(9);
    const audio::AudioStreamPacketDescription adtsPacket[] = {{0, 0, static_cast<uint32_t>(adts.size())}};
    recorder->tapPackets(adts, 1, adtsPacket);
    recorder->stop();
    ASSERT_TRUE(reports.waitUntil([&] { return reports.ended; }));
    ASSERT_EQ(reports.finished.size(), 1u);
    EXPECT_EQ(reports.finished[0].first, "Recording (partial).aac");

    std::string expected;
    for (const auto& [offset, size] : {std::pair{0, 2}, std::pair{2, 3}}) {
        const auto h = adtsHeader(AdtsConfig{1, 4, 2}, static_cast<uint32_t>(size));
        expected.append(h.begin(), h.end());
        expected.append(raw.begin() + offset, raw.begin() + offset + size);
    }
    expected.append(adts.begin(), adts.end());
    EXPECT_EQ(fileText(folder / "Recording (partial).aac"), expected) << "no tag, headers where missing";
}

TEST(StreamRecorder, AStreamThatCannotBeRecordedStopsWithTheReason) {
    TempFolder folder("recorder");
    Reports reports;
    std::string error;
    auto recorder = StreamRecorder::start(folder.path(), reports.events(), &error);
    ASSERT_TRUE(recorder) << error;
    recorder->tapStreamBegan(RPLQueueItemId("ogg"), false);
    recorder->tapFormat(formatOf(audio::kFormatVorbis), audio::kFileTypeOgg, {});
    feed(*recorder, "vorbis packets");
    ASSERT_TRUE(reports.waitUntil([&] { return reports.ended; }));
    EXPECT_NE(reports.stoppedReason.find("cannot be recorded"), std::string::npos) << reports.stoppedReason;
    EXPECT_TRUE(recorder->isStopped());
    EXPECT_TRUE(reports.finished.empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(StreamRecorder, AFolderThatCannotBeMadeIsRefusedAtTheStart) {
    TempFolder folder("recorder");
    const std::string file = folder.file("a-file", "x");
    Reports reports;
    std::string error;
    EXPECT_FALSE(StreamRecorder::start(std::filesystem::path(file) / "recordings", reports.events(), &error));
    EXPECT_NE(error.find("cannot be made"), std::string::npos) << error;
}

TEST(StreamRecorder, ADiskThatCannotKeepUpStopsTheRecording) {
    TempFolder folder("recorder");
    Reports reports;
    std::string error;
    // A queue smaller than one batch: the batch cannot wait for the disk.
    auto recorder = StreamRecorder::start(folder.path(), reports.events(), &error, 16);
    ASSERT_TRUE(recorder) << error;
    recorder->tapStreamBegan(RPLQueueItemId("live"), false);
    recorder->tapFormat(formatOf(audio::kFormatMPEGLayer3), audio::kFileTypeMP3, {});
    feed(*recorder, "0123456789");
    feed(*recorder, "this batch is larger than the queue");
    ASSERT_TRUE(reports.waitUntil([&] { return reports.ended; }));
    EXPECT_NE(reports.stoppedReason.find("cannot keep up"), std::string::npos) << reports.stoppedReason;
    EXPECT_TRUE(recorder->isStopped());
    // What was written stays, marked partial.
    ASSERT_TRUE(std::filesystem::exists(folder / "Recording (partial).mp3"));
    EXPECT_EQ(fileText(folder / "Recording (partial).mp3").substr(kReservedTagBytes), "0123456789");
}

TEST(StreamRecorder, AFullDiskStopsTheRecordingAndKeepsWhatWasWritten) {
    TempFolder folder("recorder");
    ondabar::testing::SmallTmpfs disk(folder / "disk", 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.error();
    Reports reports;
    std::string error;
    auto recorder = StreamRecorder::start(disk.path() / "Ondabar recordings", reports.events(), &error);
    ASSERT_TRUE(recorder) << error;
    recorder->tapStreamBegan(RPLQueueItemId("live"), false);
    recorder->tapFormat(formatOf(audio::kFormatMPEGLayer3), audio::kFileTypeMP3, {});
    recorder->tapTitle("Artist - Too Long");
    const std::string batch(4096, 'a');
    for (int i = 0; i < 64 && !recorder->isStopped(); ++i) // 256 KiB, four times the disk
        feed(*recorder, batch);
    ASSERT_TRUE(reports.waitUntil([&] { return reports.ended; }));
    EXPECT_NE(reports.stoppedReason.find("is full"), std::string::npos) << reports.stoppedReason;
    EXPECT_TRUE(
        std::filesystem::exists(disk.path() / "Ondabar recordings" / "Artist - Too Long (partial).mp3"));
}

} // namespace
} // namespace ondabar::recording
