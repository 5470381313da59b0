#include "datasources/RPLLocalFileDataSource.h"
#include "platform/audio/AudioTypes.h"
#include "tests/common/LoopThread.h"
#include "tests/datasources/RecordingDelegate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace ondabar {
namespace {

namespace fs = std::filesystem;
using testing::LoopThread;
using testing::RecordingDelegate;

class TempFile {
public:
    explicit TempFile(size_t size, const std::string& extension = "bin") {
        path_ = fs::temp_directory_path() / ("ondabar-local-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter++) + "." + extension);
        std::mt19937 random(static_cast<unsigned>(size));
        bytes_.resize(size);
        for (auto& b : bytes_)
            b = static_cast<uint8_t>(random());
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()), size);
    }
    ~TempFile() { fs::remove(path_); }
    std::string path() const { return path_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    static inline int counter = 0;
    fs::path path_;
    std::vector<uint8_t> bytes_;
};

struct ExtensionCase {
    const char* path;
    uint32_t hint;
};

TEST(RPLLocalFileDataSource, HintComesFromTheExactExtension) {
    const ExtensionCase cases[] = {
        {"/music/a.mp3", audio::kFileTypeMP3},
        {"/music/a.MP3", 0},
        {"/music/noextension", 0},
        {"/music.dir/noextension", 0},
        {"/music/a.wav", audio::kFileTypeWAVE},
        {"/music/a.aifc", audio::kFileTypeAIFC},
        {"/music/a.aiff", audio::kFileTypeAIFF},
        {"/music/a.m4a", audio::kFileTypeM4A},
        {"/music/a.mp4", audio::kFileTypeMPEG4},
        {"/music/a.caf", audio::kFileTypeCAF},
        {"/music/a.aac", audio::kFileTypeADTS},
        {"/music/a.ac3", audio::kFileTypeAC3},
        {"/music/a.3gp", audio::kFileType3GP},
        {"/music/a.tar.flac", audio::kFileTypeFLAC},
        {"/music/a.ogg", audio::kFileTypeOgg},
        {"/music/a.opus", audio::kFileTypeOgg},
    };
    for (const auto& c : cases) {
        RPLLocalFileDataSource source(c.path);
        EXPECT_EQ(source.audioFileTypeHint(), c.hint) << c.path;
    }
    EXPECT_EQ(RPLLocalFileDataSource::audioFileTypeHintFromFileExtension(""), 0u);
}

// Reads on every data event, as the player does, and collects what arrives.
class Reader : public RecordingDelegate {
public:
    explicit Reader(int32_t readSize)
        : buffer_(static_cast<size_t>(readSize)) {}
    void dataSourceDataAvailable(RPLDataSource* source) override {
        RecordingDelegate::dataSourceDataAvailable(source);
        if (!reading)
            return;
        if (!source->hasBytesAvailable())
            return;
        const int32_t n = source->readIntoBuffer(buffer_.data(), static_cast<int32_t>(buffer_.size()));
        if (n > 0)
            received.insert(received.end(), buffer_.begin(), buffer_.begin() + n);
    }
    bool reading = true;
    std::vector<uint8_t> received;

private:
    std::vector<uint8_t> buffer_;
};

struct Fixture {
    LoopThread thread;
    std::shared_ptr<RPLLocalFileDataSource> source;
    void open(const std::string& path, RPLDataSourceDelegate* delegate) {
        thread.sync([&] {
            source = std::make_shared<RPLLocalFileDataSource>(path);
            source->setDelegate(delegate);
            source->registerForEvents(thread.loop());
        });
    }
    ~Fixture() {
        thread.sync([&] {
            if (source) {
                source->setDelegate(nullptr);
                source->unregisterForEvents();
                source->close();
            }
            source.reset();
        });
    }
};

TEST(RPLLocalFileDataSource, WholeFileArrivesInOrderOnThePlaybackLikeThread) {
    TempFile file(1 << 20);
    Reader reader(4096);
    Fixture f;
    f.open(file.path(), &reader);
    f.thread.sync([&] { f.source->seekToOffset(0); });
    ASSERT_TRUE(f.thread.waitFor([&] { return reader.count("eof") == 1; }));
    f.thread.sync([&] {
        EXPECT_EQ(reader.received, file.bytes());
        EXPECT_EQ(f.source->position(), static_cast<int64_t>(file.bytes().size()));
        EXPECT_EQ(f.source->length(), static_cast<int64_t>(file.bytes().size()));
        EXPECT_EQ(reader.count("error"), 0u);
    });
}

TEST(RPLLocalFileDataSource, SeeksToTheMiddlePastTheEndAndAfterTheEnd) {
    TempFile file(1000);
    Reader reader(256);
    Fixture f;
    f.open(file.path(), &reader);
    reader.reading = false;
    f.thread.sync([&] {
        f.source->seekToOffset(0);
        EXPECT_EQ(f.source->length(), 1000);
        EXPECT_EQ(f.source->position(), 0);
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return reader.count("data") >= 1; }));

    // The middle of an open stream: position moves at once, the data event comes on a later turn.
    f.thread.sync([&] {
        reader.clear();
        f.source->seekToOffset(400);
        EXPECT_EQ(f.source->position(), 400);
        EXPECT_EQ(reader.count("data"), 0u) << "not raised inside seekToOffset";
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return reader.count("data") >= 1; }));
    f.thread.sync([&] {
        uint8_t buffer[256];
        ASSERT_EQ(f.source->readIntoBuffer(buffer, 256), 256);
        EXPECT_TRUE(std::equal(buffer, buffer + 256, file.bytes().begin() + 400));
        // 256 bytes at 900 of 1000 give 100; the next read gives 0 and the position stays.
        f.source->seekToOffset(900);
        EXPECT_EQ(f.source->readIntoBuffer(buffer, 256), 100);
        EXPECT_EQ(f.source->position(), 1000);
        EXPECT_EQ(f.source->readIntoBuffer(buffer, 256), 0);
        EXPECT_EQ(f.source->position(), 1000);
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return reader.count("eof") >= 1; }));

    // After the end the file is reopened and its events arrive on the same loop.
    reader.reading = true;
    f.thread.sync([&] {
        reader.clear();
        reader.received.clear();
        f.source->seekToOffset(0);
        EXPECT_EQ(f.source->position(), 0);
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return reader.count("eof") == 1; }));
    f.thread.sync([&] { EXPECT_EQ(reader.received, file.bytes()); });

    // Past the end: no bytes, then the end.
    f.thread.sync([&] {
        reader.clear();
        reader.received.clear();
        f.source->seekToOffset(5000);
        EXPECT_EQ(f.source->position(), 5000);
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return reader.count("eof") == 1; }));
    f.thread.sync([&] {
        EXPECT_TRUE(reader.received.empty());
        EXPECT_EQ(reader.count("error"), 0u);
    });
}

TEST(RPLLocalFileDataSource, MissingFileReportsAnErrorAfterTheSeekReturned) {
    RecordingDelegate receiver;
    Fixture f;
    f.open("/nonexistent/ondabar/missing.mp3", &receiver);
    f.thread.sync([&] {
        f.source->seekToOffset(0);
        EXPECT_TRUE(receiver.events().empty()) << "not raised inside seekToOffset";
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return receiver.count("error") == 1; }));
    f.thread.sync([&] {
        EXPECT_EQ(receiver.events()[0].source, f.source.get());
        EXPECT_TRUE(f.source->isInErrorState());
        EXPECT_EQ(f.source->length(), 0);
    });
}

} // namespace
} // namespace ondabar
