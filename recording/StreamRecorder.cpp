#include "recording/StreamRecorder.h"

#include "platform/Log.h"
#include "recording/RecordingNames.h"

namespace ondabar::recording {

namespace {
constexpr const char* kFallbackName = "Recording";
} // namespace

std::shared_ptr<StreamRecorder> StreamRecorder::start(const std::filesystem::path& folder, Events events,
                                                      std::string* error, size_t maxQueuedBytes) {
    std::shared_ptr<StreamRecorder> recorder(new StreamRecorder());
    recorder->events_ = std::move(events);
    StreamRecorder* self = recorder.get(); // the writer, and its thread, end before the recorder
    RecordingWriter::Events writerEvents;
    writerEvents.fileFinished = [self](const std::filesystem::path& path, bool partial) {
        logf("Recording: %@%@", path.string(), std::string(partial ? " (partial)" : ""));
        if (self->events_.fileFinished)
            self->events_.fileFinished(path, partial);
    };
    writerEvents.failed = [self](const std::string& message) {
        {
            std::lock_guard lock(self->mutex_);
            self->stopped_ = true;
            self->file_.reset(); // the writer has closed it
            self->writer_->finish();
        }
        logf("Recording stopped: %@", message);
        if (self->events_.stopped)
            self->events_.stopped(message);
    };
    writerEvents.ended = [self] {
        self->ended_.store(true);
        if (self->events_.ended)
            self->events_.ended();
    };
    recorder->writer_ = RecordingWriter::start(folder, std::move(writerEvents), maxQueuedBytes, error);
    if (!recorder->writer_)
        return nullptr;
    return recorder;
}

StreamRecorder::~StreamRecorder() {
    stop();
    writer_.reset(); // joins the writer's thread while the events' target still exists
}

void StreamRecorder::setItemTitle(const RPLQueueItemId& queueItemId, const std::string& title) {
    std::lock_guard lock(mutex_);
    itemTitles_[queueItemId.description()] = title;
}

bool StreamRecorder::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void StreamRecorder::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_ || !writer_)
        return;
    stopped_ = true;
    if (file_)
        closeFileLocked(false);
    writer_->finish();
}

void StreamRecorder::stopAndWait() {
    stop();
    if (writer_)
        writer_->finishAndWait();
}

std::string StreamRecorder::currentTitleLocked() const {
    if (!streamTitle_.empty())
        return streamTitle_;
    if (const auto it = itemTitles_.find(queueItemId_.description());
        it != itemTitles_.end() && !it->second.empty())
        return it->second;
    return kFallbackName;
}

std::optional<TagFields> StreamRecorder::tagsFor(const std::string& title, bool partial) const {
    if (!format_ || !format_->takesId3Tags)
        return std::nullopt;
    auto [artist, songTitle] = splitArtistAndTitle(title);
    return TagFields{std::move(artist), std::move(songTitle), partial};
}

void StreamRecorder::closeFileLocked(bool endedAtTitleEnd) {
    const bool partial = !file_->startedAtTitleStart || !endedAtTitleEnd;
    writer_->closeFile(safeBaseName(file_->title, kFallbackName), partial, tagsFor(file_->title, partial));
    file_.reset();
}

void StreamRecorder::tapStreamBegan(const RPLQueueItemId& queueItemId, bool atStart) {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return;
    if (file_)
        closeFileLocked(false);
    queueItemId_ = queueItemId;
    streamTitle_.clear();
    nextFileAtTitleStart_ = atStart;
}

void StreamRecorder::tapFormat(const audio::AudioStreamBasicDescription& format, uint32_t fileType,
                               std::span<const uint8_t> cookie) {
    std::string why;
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        auto recording = recordingFormatFor(format, fileType, cookie, &why);
        if (recording) {
            if (file_ && format_ &&
                (recording->extension != format_->extension || recording->adts != format_->adts)) {
                // A new encoding within the title: the file so far holds part of it.
                closeFileLocked(false);
                nextFileAtTitleStart_ = false;
            }
            format_ = std::move(recording);
            return;
        }
        stopped_ = true;
        if (file_)
            closeFileLocked(false);
        writer_->finish();
    }
    const std::string reason = "this stream cannot be recorded: " + why;
    logf("Recording stopped: %@", reason);
    if (events_.stopped)
        events_.stopped(reason);
}

void StreamRecorder::tapPackets(std::span<const uint8_t> bytes, uint32_t packetCount,
                                const audio::AudioStreamPacketDescription* descriptions) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !format_ || bytes.empty())
        return;
    if (!file_) {
        file_ = OpenFile{currentTitleLocked(), !streamTitle_.empty(), nextFileAtTitleStart_};
        nextFileAtTitleStart_ = false;
        writer_->openFile(safeBaseName(file_->title, kFallbackName), format_->extension,
                          tagsFor(file_->title, !file_->startedAtTitleStart));
    }
    scratch_.clear();
    if (format_->adts && descriptions) {
        scratch_.reserve(bytes.size() + 7u * packetCount);
        for (uint32_t i = 0; i < packetCount; ++i) {
            const auto& d = descriptions[i];
            if (d.mStartOffset < 0 || static_cast<uint64_t>(d.mStartOffset) + d.mDataByteSize > bytes.size())
                continue;
            const auto packet = bytes.subspan(static_cast<size_t>(d.mStartOffset), d.mDataByteSize);
            if (!isAdtsFrame(packet)) {
                if (packet.size() > kMaxAdtsPayloadBytes)
                    continue; // no ADTS frame can carry it
                const auto header = adtsHeader(*format_->adts, static_cast<uint32_t>(packet.size()));
                scratch_.insert(scratch_.end(), header.begin(), header.end());
            }
            scratch_.insert(scratch_.end(), packet.begin(), packet.end());
        }
    } else {
        scratch_.assign(bytes.begin(), bytes.end());
    }
    writer_->write(std::move(scratch_));
    scratch_ = {};
}

void StreamRecorder::tapTitle(const std::string& title) {
    std::lock_guard lock(mutex_);
    if (stopped_ || title.empty())
        return;
    if (!file_) {
        if (!streamTitle_.empty() && title != streamTitle_)
            nextFileAtTitleStart_ = true;
        streamTitle_ = title;
        return;
    }
    streamTitle_ = title;
    if (!file_->titleFromStream) {
        // The first title since the stream was joined names what was playing already.
        file_->title = title;
        file_->titleFromStream = true;
        writer_->renameFile(safeBaseName(title, kFallbackName));
        return;
    }
    if (title == file_->title)
        return;
    closeFileLocked(true);
    nextFileAtTitleStart_ = true;
}

void StreamRecorder::tapStreamEnded(bool complete) {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return;
    if (file_)
        closeFileLocked(complete);
    nextFileAtTitleStart_ = false;
}

} // namespace ondabar::recording
