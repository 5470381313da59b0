#pragma once

// Records what a player reads: set as the player's packet tap (RPLPacketTap.h), it writes each
// stream's own compressed audio (RecordingFormat.h) into one file per title in a folder, named
// after the title ("Artist - Title.mp3", RecordingNames.h), tagged where the format takes tags.
// A new file begins where a stream announces a new title, and where a new item begins; the first
// title a stream announces after it was joined names the file being written (it is the title
// that was playing, not a new one). A file that does not hold its whole title (the recording
// began or ended in its middle, the stream was left, the format changed) is marked partial.
// Writing happens on the writer's thread (RecordingWriter.h): the tap only copies packets into
// its queue.
//
// A stream that cannot be recorded (its codec needs a container), a folder that cannot be
// written, a full disk or a disk that cannot keep up end the recording: `Events::stopped` says
// why in words, and the tap ignores everything after it (the player plays on).
//
// Threads: the RPLPacketTap calls on the player's playback thread; `setItemTitle` and `stop` on
// any thread; the events on the writer's thread or the playback thread (the owner posts them on).

#include "engine/RPLPacketTap.h"
#include "recording/RecordingFormat.h"
#include "recording/RecordingWriter.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ondabar::recording {

class StreamRecorder final : public RPLPacketTap {
public:
    struct Events {
        // A file is done, under its final name.
        std::function<void(const std::filesystem::path& path, bool partial)> fileFinished;
        // The recording ended by itself; `reason` in words ("the disk holding /x is full").
        std::function<void(const std::string& reason)> stopped;
        // After `stop`, or after `stopped`: every file is closed and renamed.
        std::function<void()> ended;
    };

    // Starts a recording into `folder` (made when missing). Null, with `error` set, when the
    // folder cannot be used.
    static std::shared_ptr<StreamRecorder>
    start(const std::filesystem::path& folder, Events events, std::string* error,
          size_t maxQueuedBytes = RecordingWriter::kDefaultMaxQueuedBytes);
    ~StreamRecorder() override;

    // The name of an item whose stream announces no titles ("Artist - Title" of a song, or a
    // station's name); otherwise files are named "Recording".
    void setItemTitle(const RPLQueueItemId& queueItemId, const std::string& title);
    // Ends the recording: the file being written is closed as partial; `ended` follows once the
    // writer is done. Call after taking the tap off the player.
    void stop();
    // stop(), then waits until every file is closed and renamed (`ended` has been reported). Not
    // from the recorder's own events.
    void stopAndWait();
    bool isStopped() const;
    // Every file is closed and renamed (`ended` was reported).
    bool hasEnded() const { return ended_.load(); }
    const std::filesystem::path& folder() const { return writer_->folder(); }

    // ---- RPLPacketTap (playback thread) ----
    void tapStreamBegan(const RPLQueueItemId& queueItemId, bool atStart) override;
    void tapFormat(const audio::AudioStreamBasicDescription& format, uint32_t fileType,
                   std::span<const uint8_t> cookie) override;
    void tapPackets(std::span<const uint8_t> bytes, uint32_t packetCount,
                    const audio::AudioStreamPacketDescription* descriptions) override;
    void tapTitle(const std::string& title) override;
    void tapStreamEnded(bool complete) override;

private:
    StreamRecorder() = default;
    struct OpenFile {
        std::string title; // the stream title or item title it holds
        bool titleFromStream = false;
        bool startedAtTitleStart = false;
    };
    void closeFileLocked(bool endedAtTitleEnd);
    void stopLocked(const std::string& reason);
    std::optional<TagFields> tagsFor(const std::string& title, bool partial) const;
    std::string currentTitleLocked() const;

    std::unique_ptr<RecordingWriter> writer_;
    Events events_;

    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_; // guards everything below
    bool stopped_ = false;
    std::map<std::string, std::string> itemTitles_; // by item identifier text
    RPLQueueItemId queueItemId_;
    std::string streamTitle_; // the stream's last title
    bool nextFileAtTitleStart_ = false;
    std::optional<RecordingFormat> format_;
    std::optional<OpenFile> file_;
    std::vector<uint8_t> scratch_;
};

} // namespace ondabar::recording
