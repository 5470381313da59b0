// Stream titles travel with the audio. A source announces a title for a byte position (an ICY
// block, an HLS segment's ID3 tag), a parser between two packets (a chained Ogg stream's comment
// header); either way it becomes a mark at the frame the reading entry decodes next, kept by the
// entry. The render thread hands on the moment that frame has been played, and the playback
// thread passes the title to the main thread through the mailbox (only the latest waits, a few a
// second are delivered).

#include "datasources/TextEncoding.h"
#include "engine/AudioPlayerCore.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

#include <algorithm>
#include <cmath>

namespace ondabar {

namespace {
// The longest title kept: longer ones are cut between two characters.
constexpr size_t kMaxTitleBytes = 1024;
// Titles announced for bytes not parsed yet; more within one read replace the last one.
constexpr size_t kMaxSourceTitles = 256;
} // namespace

void RPLAudioPlayer::Core::sourceTitleAnnounced(const RPLStreamMetadata& title) {
    if (!sourceTitles.empty() &&
        (sourceTitles.size() >= kMaxSourceTitles || sourceTitles.back().position >= title.position)) {
        // A flood within one read, or the same place named again: the later title wins there.
        const int64_t position = std::max(sourceTitles.back().position, title.position);
        sourceTitles.back() = title;
        sourceTitles.back().position = position;
        return;
    }
    sourceTitles.push_back(title);
}

audio::AudioStatus RPLAudioPlayer::Core::parseRead(int64_t readStart, const uint8_t* bytes, uint32_t count) {
    uint32_t done = 0;
    const int64_t readEnd = readStart + count;
    while (!sourceTitles.empty() && sourceTitles.front().position <= readEnd) {
        const RPLStreamMetadata title = std::move(sourceTitles.front());
        sourceTitles.erase(sourceTitles.begin());
        const auto at = static_cast<uint32_t>(std::clamp<int64_t>(title.position - readStart, done, count));
        if (at > done) {
            if (const auto status = thread.decoder().parseBytes(at - done, bytes + done);
                status != audio::kAudioOK)
                return status;
            done = at;
        }
        // The parse may have ended the reading entry (an error, a stop): its titles go with it.
        if (!queues.hasReadingEntry())
            return audio::kAudioOK;
        // A packet that began before the title's byte is audio of the title before it: the title
        // begins after it (where its length is known).
        titleDecoded(title.title, thread.decoder().holdsPartialPacket());
    }
    if (done == count)
        return audio::kAudioOK;
    return thread.decoder().parseBytes(count - done, bytes + done);
}

void RPLAudioPlayer::Core::titleDecoded(std::string_view rawTitle, bool afterTheNextPacket) {
    const auto entry = queues.readingEntry();
    if (!entry)
        return;
    int64_t frame;
    {
        std::lock_guard guard(entry->spinLock);
        frame = entry->framesQueued;
    }
    const auto& format = entry->audioStreamBasicDescription;
    if (afterTheNextPacket && format.mFramesPerPacket > 0 && format.mSampleRate > 0)
        frame += std::llround(format.mFramesPerPacket * audio::kCanonicalSampleRate / format.mSampleRate);
    std::string title = titleText(rawTitle, kMaxTitleBytes);
    // A recorder hears of it between the packets before it and those after.
    packetTap.title(title);
    auto& marks = entry->titleMarks;
    const bool wasEmpty = marks.size() == 0;
    marks.add(frame, std::move(title));
    // The render thread watches the first waiting title only; a later one is published when
    // that one has been handed on.
    if (wasEmpty && marks.size() > 0) {
        std::lock_guard guard(entry->spinLock);
        entry->titleFrame = marks.nextFrame();
    }
}

void RPLAudioPlayer::Core::announceDueTitle(RPLQueueEntry& entry) {
    int64_t played;
    double seekTime;
    {
        std::lock_guard guard(entry.spinLock);
        played = entry.framesPlayed;
        seekTime = entry.seekTime;
    }
    auto due = entry.titleMarks.takeDue(played);
    {
        std::lock_guard guard(entry.spinLock);
        entry.titleFrame = entry.titleMarks.nextFrame();
    }
    if (!due)
        return;
    StreamTitleAnnouncement announcement;
    announcement.entrySerial = entry.serial;
    announcement.queueItemId = entry.queueItemId();
    announcement.title.title = std::move(due->title);
    announcement.title.positionSeconds =
        seekTime + static_cast<double>(due->frame) / audio::kCanonicalSampleRate;
    const auto delayMs = titleMailbox.offer(std::move(announcement), monotonicMs());
    if (!delayMs)
        return; // a delivery on its way takes it
    const auto loop = thread.runLoop();
    if (*delayMs == 0 || !loop) {
        postTitleDelivery();
        return;
    }
    std::weak_ptr<RPLAudioPlayer> weak = player.weak_from_this();
    loop->scheduleTimer(std::chrono::milliseconds(*delayMs), false, [weak](Timer&) {
        if (const auto self = weak.lock())
            self->core_->postTitleDelivery();
    });
}

void RPLAudioPlayer::Core::postTitleDelivery() {
    std::weak_ptr<RPLAudioPlayer> weak = player.weak_from_this();
    postToMainThread([weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        auto& core = *self->core_;
        const auto announcement = core.titleMailbox.take(monotonicMs());
        // A title of an item that no longer plays (stopped, replaced, ended) is not announced.
        const auto playing = core.queues.playingEntry();
        if (!announcement || !playing || playing->serial != announcement->entrySerial)
            return;
        core.logInfo("streamTitleChanged", announcement->title.title);
        auto* receiver = self->delegate();
        if (receiver && receiver->respondsToStreamTitleChanged())
            receiver->streamTitleChanged(self.get(), announcement->queueItemId, announcement->title);
    });
}

} // namespace ondabar
