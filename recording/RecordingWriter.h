#pragma once

// The file side of a recording, on a thread of its own, so that no disk write ever holds up the
// thread that reads the stream. Files are created as NAME.EXT.part in the folder (never over an
// existing file), written in the order the commands came, and when closed flushed to the disk
// (fdatasync) and renamed to their final name ("Artist - Title (partial) (2).mp3", never replacing
// a file). A file of MPEG audio starts with a padded ID3v2 tag, rewritten in place at the close
// when its title or its partial mark changed meanwhile.
//
// The producer hands commands over through a queue bounded in bytes and never waits for the disk:
// a queue past its bound (the disk cannot keep up) fails the recording as a failed write does.
// A failure (the folder cannot be written, the disk is full, a file too large) ends the current
// file where it stands (renamed as partial when anything was written), refuses everything after
// it and is reported once through `failed`, with the reason in words.
//
// Threads: the producer side (openFile, write, closeFile, finish) from one thread at a time; the
// events run on the writer thread. The destructor finishes what is queued and joins the thread.

#include "recording/Id3Tag.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondabar::recording {

class RecordingWriter {
public:
    struct Events {
        // A file was closed and renamed (`path` is its final name).
        std::function<void(const std::filesystem::path& path, bool partial)> fileFinished;
        // The recording failed; nothing more is written.
        std::function<void(const std::string& message)> failed;
        // Everything queued before `finish` has been dealt with; the thread ends.
        std::function<void()> ended;
    };
    static constexpr size_t kDefaultMaxQueuedBytes = 8 * 1024 * 1024;

    // Makes the folder (and its parents) when it does not exist, and starts the thread. Null, with
    // `error` set, when the folder cannot be made or is not a writable folder.
    static std::unique_ptr<RecordingWriter> start(const std::filesystem::path& folder, Events events,
                                                  size_t maxQueuedBytes, std::string* error);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // ---- Producer ----
    // A new file (the current one must have been closed). `tags`: the file starts with the ID3v2
    // tag of these fields. False once the writer has failed.
    bool openFile(const std::string& baseName, const std::string& extension, std::optional<TagFields> tags);
    bool write(std::vector<uint8_t> bytes);
    // The file being written is named `baseName` from now on (still NAME.EXT.part until closed).
    bool renameFile(const std::string& baseName);
    // Closes the current file under `baseName` (which may differ from the one it was opened with),
    // marked partial or not; `tags` (for a tagged file) are written over its tag.
    bool closeFile(const std::string& baseName, bool partial, std::optional<TagFields> tags);
    // No more commands: the thread writes what is queued, reports `ended` and stops.
    void finish();
    // finish(), then waits for the thread's end. Not from the writer's own events.
    void finishAndWait();
    bool hasFailed() const { return failed_.load(); }
    const std::filesystem::path& folder() const { return folder_; }

private:
    struct Command {
        enum class Kind { Open, Write, Rename, Close, Fail, Finish } kind;
        std::string baseName;
        std::string extension;
        std::optional<TagFields> tags;
        bool partial = false;
        std::vector<uint8_t> bytes;
        std::string message; // Fail
    };

    RecordingWriter(std::filesystem::path folder, Events events, size_t maxQueuedBytes);
    bool push(Command command);
    void run();
    void openNow(Command& command);
    void writeNow(const std::vector<uint8_t>& bytes);
    void closeNow(Command& command);
    void renameNow(const std::string& baseName);
    void fail(const std::string& message);
    void abandonFile();
    std::optional<std::filesystem::path> renamePartFinished(const std::string& baseName, bool partial);

    const std::filesystem::path folder_;
    const Events events_;
    const size_t maxQueuedBytes_;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Command> queue_;
    size_t queuedBytes_ = 0;
    bool finishQueued_ = false;

    std::atomic<bool> failed_{false};

    // Writer thread only.
    bool reported_ = false; // the failure was reported
    int fd_ = -1;
    std::filesystem::path partPath_;
    std::string extension_;
    std::string pendingBaseName_; // the name the file was opened with
    bool tagged_ = false;
    uint64_t audioBytes_ = 0;

    std::thread thread_;
};

} // namespace ondabar::recording
