/*
 * Checks that a local file source hands over exactly the bytes of a file and reports data, end and
 * error as events on the loop it is registered with. A fixture creates and closes the source on a
 * loop thread; a test starts a seek there, waits for an event to be counted, then inspects the
 * results on the loop again. The delegate either reads on data events, which keeps the bytes
 * coming until the end, or leaves reading to the test. A delegate must be declared before the
 * fixture, so that it outlives the source that points to it.
 */
#include "datasources/RPLLocalFileDataSource.h"
#include "platform/FileReadStream.h"
#include "platform/audio/AudioTypes.h"
#include "tests/common/LoopThread.h"
#include "tests/datasources/RecordingDelegate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ondabar {
namespace {

namespace fs = std::filesystem;
using testing::LoopThread;
using testing::RecordingDelegate;

class TempFile {
public:
    explicit TempFile(size_t size, const std::string& extension = "bin") {
        // The process id keeps test processes running side by side apart, and the counter
        // separates the files of one process.
        path_ = fs::temp_directory_path() / ("ondabar-local-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter++) + "." + extension);
        // Seeded with the size, so a file of a given size has the same content in every run and a
        // failure can be repeated.
        std::mt19937 random(static_cast<unsigned>(size));
        bytes_.resize(size);
        for (auto& b : bytes_)
            b = static_cast<uint8_t>(random());
        // The temporary stream is closed at the end of this statement, so the file is completely
        // written before a test opens it.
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
    // Matching is case-sensitive and takes what follows the last dot of the last path component:
    // MP3 gives 0, a.tar.flac gives FLAC, and the dot in /music.dir does not count. The hint is
    // asked for without a seek, so the paths need not exist.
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
        // Recorded before the check of `reading`, so a test that does its own reads can still wait
        // for data events.
        RecordingDelegate::dataSourceDataAvailable(source);
        if (!reading)
            return;
        if (!source->hasBytesAvailable())
            return;
        // One read per event: whatever is left in the file has to bring another event. A result of
        // 0 or below adds nothing.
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
        // Creation, delegate and registration happen in one turn of the loop that will deliver the
        // events, so none can arrive halfway through.
        thread.sync([&] {
            source = std::make_shared<RPLLocalFileDataSource>(path);
            source->setDelegate(delegate);
            source->registerForEvents(thread.loop());
        });
    }
    ~Fixture() {
        // The delegate is detached first, so closing cannot call into it. This also runs on the
        // loop, where no event can be in progress at the same time.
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
    // 1,048,576 bytes through a buffer of 4096 take at least 256 reads, each from its own data
    // event, so the end is not reached unless events keep coming after a read.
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
    // Switched off before the first seek, so that the data events consume nothing and the reads
    // below start at known offsets.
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
        // This block occupies the loop, so an event left for a later turn cannot show up yet; a
        // count above 0 would mean that the seek itself called the delegate.
        EXPECT_EQ(reader.count("data"), 0u) << "not raised inside seekToOffset";
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return reader.count("data") >= 1; }));
    f.thread.sync([&] {
        uint8_t buffer[256];
        // A failing ASSERT leaves just this lambda, not the test.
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
        // clear() belongs to the base class and knows nothing of `received`, so both are emptied;
        // otherwise the old end event would satisfy the wait below at once.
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
        // The position is kept as asked for and not cut back to the length of 1000.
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
        // As above, the error has to wait for a later turn, so a caller is not called back while
        // still inside its own seek.
        EXPECT_TRUE(receiver.events().empty()) << "not raised inside seekToOffset";
    });
    ASSERT_TRUE(f.thread.waitFor([&] { return receiver.count("error") == 1; }));
    f.thread.sync([&] {
        EXPECT_EQ(receiver.events()[0].source, f.source.get());
        EXPECT_TRUE(f.source->isInErrorState());
        EXPECT_EQ(f.source->length(), 0);
    });
}

// A FIFO, a unix socket and a directory in a fresh folder, for the special-file cases.
class SpecialFiles {
public:
    SpecialFiles() {
        dir_ = fs::temp_directory_path() / ("ondabar-special-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left. The name has no counter,
        // so two of these objects must not live at once in one process: the second would delete
        // the first one's files.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "folder.mp3");
        // The names end in .mp3, so a refusal cannot be due to the extension. EXPECT is used
        // because gtest does not allow ASSERT in a constructor.
        EXPECT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
        // Binding is what creates the socket's entry in the folder.
        EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_, 1), 0);
    }
    ~SpecialFiles() {
        ::close(socket_);
        fs::remove_all(dir_);
    }
    std::string fifo() const { return (dir_ / "fifo.mp3").string(); }
    std::string socketPath() const { return (dir_ / "socket.mp3").string(); }
    std::string folder() const { return (dir_ / "folder.mp3").string(); }

private:
    fs::path dir_;
    int socket_ = -1;
};

// Were the open to wait (a FIFO without a writer), a writer would release it: the test then fails
// instead of hanging.
void releaseBlockedFifoOpen(const std::string& path) {
    // On Linux, opening a FIFO for both reading and writing succeeds without a peer and counts as
    // a writer. It is held for 200 ms so that the waiting open can wake and return. Where the path
    // cannot be opened this way, nothing happens.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    }
}

TEST(RPLLocalFileDataSource, OnlyRegularFilesAreReadAndTheRestFailsAtOnce) {
    SpecialFiles files;
    for (const std::string& path : {files.fifo(), files.socketPath(), files.folder(),
                                    std::string("/dev/zero"), std::string("/dev/tty")}) {
        SCOPED_TRACE(path);
        RecordingDelegate receiver;
        Fixture f;
        f.open(path, &receiver);
        // Run the opening seek without waiting for it, so that an open that blocks is seen as such.
        std::promise<void> seekReturned;
        auto returned = seekReturned.get_future();
        // Handed over with perform, since sync would leave the test thread waiting along with a
        // blocked open.
        f.thread.loop()->perform([&] {
            f.source->seekToOffset(0);
            seekReturned.set_value();
        });
        if (returned.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            releaseBlockedFifoOpen(path);
            // The lambda refers to the promise and fixture on this stack, so it must have finished
            // before FAIL returns from the test.
            returned.wait();
            FAIL() << "the open blocked";
        }
        ASSERT_TRUE(f.thread.waitFor([&] { return receiver.count("error") == 1; }));
        f.thread.sync([&] {
            // The error is the sole event: no data or end event may come with it, not even for
            // /dev/zero, which would supply bytes without end.
            EXPECT_EQ(receiver.kinds(), std::vector<std::string>{"error"});
            EXPECT_TRUE(f.source->isInErrorState());
            EXPECT_FALSE(f.source->hasBytesAvailable());
        });
    }
}

TEST(FileReadStream, RefusesAnythingButARegularFileWithoutBlocking) {
    SpecialFiles files;
    for (const std::string& path :
         {files.fifo(), files.socketPath(), files.folder(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        auto stream = FileReadStream::create(path);
        // Runs on its own thread so that the wait can time out after 5 seconds. get() below waits
        // for the open to return, which is why a blocked one is released first.
        auto opened = std::async(std::launch::async, [&] { return stream->open(); });
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            releaseBlockedFifoOpen(path);
        EXPECT_FALSE(opened.get());
        EXPECT_EQ(stream->status(), StreamStatus::Error);
        uint8_t byte = 0;
        EXPECT_EQ(stream->read(&byte, 1), -1);
    }
    TempFile regular(10);
    auto stream = FileReadStream::create(regular.path());
    EXPECT_TRUE(stream->open());
    uint8_t bytes[16];
    // Asking for 16 bytes of a 10-byte file gives a short read of 10, not an error.
    EXPECT_EQ(stream->read(bytes, 16), 10);
}

} // namespace
} // namespace ondabar
