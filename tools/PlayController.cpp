#include "tools/PlayController.h"

#include "datasources/playlists/PlaylistLocation.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "platform/TerminalText.h"
#include "platform/output/OutputDevices.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <utility>

namespace ondabar::play {

namespace {

// Monotonic time, so a change of the wall clock can neither trigger nor delay the give-up check.
double nowSeconds() {
    return static_cast<double>(monotonicMs()) / 1000.0;
}

const char* stateName(RPLAudioPlayerState state) {
    switch (state) {
    case RPLAudioPlayerState::Ready:
        return "Ready";
    // Both states count as playing for the user, so they share one label. tick() is stricter:
    // there Running does not count as audio being heard.
    case RPLAudioPlayerState::Running:
    case RPLAudioPlayerState::Playing:
        return "Playing";
    case RPLAudioPlayerState::Buffering:
        return "Buffering";
    case RPLAudioPlayerState::Paused:
        return "Paused";
    case RPLAudioPlayerState::Stopped:
        return "Stopped";
    case RPLAudioPlayerState::Error:
        return "Error";
    case RPLAudioPlayerState::Disposed:
        return "Disposed";
    }
    return "?";
}

const char* connectionStateName(RPLConnectionState state) {
    switch (state) {
    case RPLConnectionState::Connecting:
        return "connecting";
    case RPLConnectionState::Retrying:
        return "retrying";
    case RPLConnectionState::WaitingForNetwork:
        return "waitingForNetwork";
    case RPLConnectionState::Receiving:
        return "receiving";
    }
    return "?";
}

// The last segment of a URL's path without its extension, percent-escapes decoded ("tool" for
// http://host/hls/tool.m3u8); empty for a bare host.
std::string nameOfUrl(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos && path.find('/', scheme + 3) == std::string::npos)
        return {};
    std::string name = playlist::percentDecoded(path.substr(path.rfind('/') + 1));
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// Seconds for an event line, to the millisecond (a non-finite value as 0).
double seconds(double value) {
    // For example, 1.23456 becomes 1234.56, rounds to 1235 and is returned as 1.235. The finite
    // check matters because JSON has no form for infinity or NaN.
    return std::isfinite(value) ? std::round(value * 1000.0) / 1000.0 : 0.0;
}

} // namespace

PlayController::PlayController(PlayOptions options, std::shared_ptr<RunLoop> mainLoop)
    : options_(std::move(options))
    , mainLoop_(std::move(mainLoop)) {
    // The progress line rewrites itself with control sequences, which suit a terminal but not a
    // log file or pipe. It is also off when events are printed as JSON.
    showProgress_ = isatty(STDERR_FILENO) == 1 && !options_.eventsJsonl;
}

PlayController::~PlayController() {
    shutdown();
}

bool PlayController::start() {
    RPLAudioPlayerOptions playerOptions;
    playerOptions.enableVolumeMixer = options_.mixer;
    for (size_t i = 0; i < options_.eqBands.size() && i < RPLAudioPlayerOptions::kMaxEqualizerBands; ++i)
        playerOptions.equalizerBandFrequencies[i] = options_.eqBands[i];

    audio::OutputDeviceFactory factory;
    if (options_.output)
        factory = [selection = *options_.output] { return audio::makeOutputDevice(selection); };
    player_ = RPLAudioPlayer::initWithOptions(playerOptions, factory);
    player_->setDelegate(this);
    if (options_.volume)
        player_->setVolume(*options_.volume);
    for (const auto& [band, gainDb] : options_.gainsDb)
        player_->setGain(gainDb, band);
    if (options_.meter || showProgress_)
        player_->setMeteringEnabled(true);
    if (!options_.recordFolder.empty() && !startRecording())
        return false;
    startedSeconds_ = lastAudioSeenSeconds_ = nowSeconds();
    playFrom(0);
    return true;
}

bool PlayController::startRecording() {
    // The recorder reports from its own threads. Its reports are kept, and shown on the main loop;
    // whatever is left when the recording ends is shown by stopRecording, which runs after the
    // recorder's threads have ended.
    recording::StreamRecorder::Events events;
    auto keep = [this](nlohmann::ordered_json event) {
        {
            std::lock_guard lock(recordingReportsMutex_);
            recordingReports_.push_back(std::move(event));
        }
        postToMainThread([this] { showRecordingReports(); });
    };
    events.fileFinished = [keep](const std::filesystem::path& path, bool partial) {
        keep({{"event", "recordingFinished"}, {"path", path.string()}, {"partial", partial}});
    };
    events.stopped = [keep](const std::string& reason) {
        keep({{"event", "recordingStopped"}, {"reason", reason}});
    };
    std::string error;
    recorder_ = recording::StreamRecorder::start(options_.recordFolder, std::move(events), &error);
    if (!recorder_) {
        std::fprintf(stderr, "ondabar-play: cannot record: %s\n", error.c_str());
        return false;
    }
    // Files of items that announce no titles are named after the item's file name.
    for (const std::string& url : options_.urls)
        recorder_->setItemTitle(RPLQueueItemId(url), nameOfUrl(url));
    player_->setPacketTap(recorder_);
    return true;
}

// Makes `index` the new start of the queue. restQueued_ becomes true at once when nothing follows:
// with three URLs, index 2 gives 3 >= 3, while index 1 leaves it false and the start callback
// later queues item 2. The give-up clock restarts too, so the new item gets the whole waiting
// time.
void PlayController::playFrom(size_t index) {
    if (index >= options_.urls.size())
        return;
    startIndex_ = index;
    restQueued_ = index + 1 >= options_.urls.size();
    lastAudioSeenSeconds_ = nowSeconds();
    player_->play(options_.urls[index]);
}

void PlayController::emit(const nlohmann::ordered_json& event) {
    if (!options_.eventsJsonl)
        return;
    // Text that is not UTF-8 (an identifier from a URL or a stream) is written with replacement
    // characters rather than failing the line.
    const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is normally buffered in blocks; flushing hands each event to the reader
    // when it happens.
    std::fflush(stdout);
}

void PlayController::streamTitleChanged(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                        const RPLStreamTitle& title) {
    // The position is the item's progress where the title begins (its first frame has just
    // been rendered).
    emit({{"event", "streamTitle"},
          {"id", queueItemId.description()},
          {"title", title.title},
          {"position", seconds(title.positionSeconds)}});
    streamTitle_ = title.title;
}

size_t PlayController::indexOf(const RPLQueueItemId& id) const {
    const std::string text = id.description();
    if (playingIndex_ < options_.urls.size() && options_.urls[playingIndex_] == text)
        return playingIndex_;
    for (size_t i = startIndex_; i < options_.urls.size(); ++i)
        if (options_.urls[i] == text)
            return i;
    return options_.urls.size();
}

void PlayController::didFailQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                        const RPLQueueItemFailure& failure) {
    emit({{"event", "didFailQueueItemId"},
          {"id", queueItemId.description()},
          {"item", failure.item},
          {"code", static_cast<int32_t>(failure.errorCode)},
          {"reason", failure.reason},
          {"final", failure.isFinal}});
    anyItemFailed_ = true;
    failureAnnounced_ = true;
    const size_t index = indexOf(queueItemId);
    // The item as the user gave it: a path stays a path.
    const std::string& item = index < options_.arguments.size() ? options_.arguments[index] : failure.item;
    clearProgressLine();
    std::fprintf(stderr, "ondabar-play: %s: %s\n", printableOnTerminal(item).c_str(),
                 printableOnTerminal(failure.reason).c_str());
    // The player goes on with the items queued after a failed one; after the last there is
    // nothing to go on with, and the run ends with the error event that follows.
    lastItemFailed_ = index + 1 >= options_.urls.size();
}

void PlayController::connectionStatusChanged(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                             const RPLConnectionStatus& status) {
    nlohmann::ordered_json event{{"event", "connectionStatusChanged"},
                                 {"id", queueItemId.description()},
                                 {"state", connectionStateName(status.state)}};
    if (!status.reason.empty())
        event["reason"] = status.reason;
    if (status.state == RPLConnectionState::Retrying) {
        event["attempt"] = status.attempt;
        event["delayMs"] = status.delayMs;
    }
    emit(event);
    lastRetryReason_ = status.state == RPLConnectionState::Receiving ? std::string() : status.reason;
}

void PlayController::didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& queueItemId) {
    streamTitle_.clear();
    lastRetryReason_.clear();
    emit({{"event", "didStartPlayingQueueItemId"}, {"id", queueItemId.description()}});
    for (size_t i = startIndex_; i < options_.urls.size(); ++i)
        if (queueItemId.description() == options_.urls[i]) {
            playingIndex_ = i;
            break;
        }
    // Queueing before the player has taken its first item would cancel the queued items, so the
    // rest of the queue follows the first start.
    if (!restQueued_) {
        restQueued_ = true;
        for (size_t i = startIndex_ + 1; i < options_.urls.size(); ++i)
            player_->queue(options_.urls[i]);
    }
    if (options_.seekSeconds && !seekApplied_) {
        seekApplied_ = true;
        player_->seekToTime(*options_.seekSeconds);
    }
    if (showProgress_) {
        clearProgressLine();
        const std::string& item = playingIndex_ < options_.arguments.size()
                                      ? options_.arguments[playingIndex_]
                                      : queueItemId.description();
        std::fprintf(stderr, "Playing %s\n", printableOnTerminal(item).c_str());
    }
}

void PlayController::didFinishBufferingSourceWithQueueItemId(RPLAudioPlayer*,
                                                             const RPLQueueItemId& queueItemId) {
    emit({{"event", "didFinishBufferingSourceWithQueueItemId"}, {"id", queueItemId.description()}});
}

void PlayController::stateChanged(RPLAudioPlayer* player, RPLAudioPlayerState state,
                                  RPLAudioPlayerState previousState) {
    emit({{"event", "stateChanged"},
          {"state", static_cast<int32_t>(state)},
          {"previous", static_cast<int32_t>(previousState)}});
    // A stop alone does not end the run. It must come from the end of the queue, with the later
    // items already handed over and none pending; otherwise a short first item could end the run
    // before the rest was queued.
    if (state == RPLAudioPlayerState::Stopped &&
        player->stopReason() == RPLAudioPlayerStopReason::EndOfQueue && restQueued_ &&
        player->pendingQueueCount() == 0) {
        stoppedAtEndOfQueue_ = true;
        finishIfPlayedToEnd();
    }
}

void PlayController::finishIfPlayedToEnd() {
    // The state change is posted directly while the item events travel through the playback
    // thread, so either may arrive first; the run ends once both have.
    if (stoppedAtEndOfQueue_ && lastItemFinished_)
        finish(anyItemFailed_ ? kExitPlayerError : kExitPlayedToEnd);
}

void PlayController::didFinishPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                                 RPLAudioPlayerStopReason stopReason, double progress,
                                                 double duration) {
    emit({{"event", "didFinishPlayingQueueItemId"},
          {"id", queueItemId.description()},
          {"stopReason", static_cast<int32_t>(stopReason)},
          {"progress", seconds(progress)},
          {"duration", seconds(duration)}});
    // Only the last URL on the command line counts, and only once the rest has been queued. Why it
    // stopped is not examined here; stateChanged() contributes the end-of-queue condition.
    if (restQueued_ && !options_.urls.empty() && queueItemId.description() == options_.urls.back()) {
        lastItemFinished_ = true;
        finishIfPlayedToEnd();
    }
}

void PlayController::unexpectedError(RPLAudioPlayer*, RPLAudioPlayerErrorCode errorCode) {
    emit({{"event", "unexpectedError"}, {"code", static_cast<int32_t>(errorCode)}});
    // An item's failure came just before, with its item and reason, and was told there.
    if (std::exchange(failureAnnounced_, false)) {
        if (lastItemFailed_)
            finish(kExitPlayerError);
        return;
    }
    clearProgressLine();
    std::fprintf(stderr, "ondabar-play: %s (error %d)\n",
                 errorCode == RPLAudioPlayerErrorCode::AudioSystemError ? "the sound output failed"
                                                                        : "the player failed",
                 static_cast<int32_t>(errorCode));
    finish(kExitPlayerError);
}

void PlayController::didCancelQueuedItems(RPLAudioPlayer*, const std::vector<RPLQueueItemId>& queuedItems) {
    auto ids = nlohmann::ordered_json::array();
    for (const auto& id : queuedItems)
        ids.push_back(id.description());
    emit({{"event", "didCancelQueuedItems"}, {"ids", std::move(ids)}});
}

void PlayController::handleKey(Key key) {
    if (!player_)
        return;
    switch (key) {
    case Key::PauseResume:
        if (player_->state() == RPLAudioPlayerState::Paused)
            player_->resume();
        else
            player_->pause();
        break;
    case Key::Next:
        if (playingIndex_ + 1 < options_.urls.size())
            playFrom(playingIndex_ + 1);
        else
            finish(kExitPlayedToEnd);
        break;
    case Key::SeekBack:
        player_->seekToTime(std::fmax(0.0, player_->progress() - 10.0));
        break;
    case Key::SeekForward:
        player_->seekToTime(player_->progress() + 10.0);
        break;
    case Key::VolumeUp:
        stepVolume(0.1f);
        break;
    case Key::VolumeDown:
        stepVolume(-0.1f);
        break;
    case Key::Quit:
        finish(anyItemFailed_ ? kExitPlayerError : kExitQuit);
        break;
    }
}

void PlayController::tick() {
    if (!player_ || exitStatus_)
        return;
    const double now = nowSeconds();
    // Real time during which no frame of audio reached the output counts, whatever the state
    // says meanwhile (an offline output on a network-paced stream is mostly buffering while it
    // writes audio all along); paused time is the user's choice, not a failure to play.
    const uint64_t rendered = player_->renderedFrameCount();
    if (rendered != lastRenderedFrames_ || player_->state() == RPLAudioPlayerState::Paused)
        lastAudioSeenSeconds_ = now;
    lastRenderedFrames_ = rendered;
    if (now - lastAudioSeenSeconds_ > options_.giveUpAfterSeconds) {
        clearProgressLine();
        if (!lastRetryReason_.empty() && playingIndex_ < options_.arguments.size())
            std::fprintf(stderr, "ondabar-play: %s: %s; no audio played for %.0f s; giving up\n",
                         printableOnTerminal(options_.arguments[playingIndex_]).c_str(),
                         printableOnTerminal(lastRetryReason_).c_str(), options_.giveUpAfterSeconds);
        else
            std::fprintf(stderr, "ondabar-play: no audio played for %.0f s; giving up\n",
                         options_.giveUpAfterSeconds);
        finish(kExitGaveUp);
        return;
    }
    if (showProgress_) {
        drawProgressLine();
    } else if (options_.meter && now - lastMeterLineSeconds_ >= 1.0) {
        lastMeterLineSeconds_ = now;
        std::fprintf(stderr, "level: peak %.1f dB, average %.1f dB\n",
                     static_cast<double>(std::fmax(player_->peakPowerInDecibelsForChannel(0),
                                                   player_->peakPowerInDecibelsForChannel(1))),
                     static_cast<double>(std::fmax(player_->averagePowerInDecibelsForChannel(0),
                                                   player_->averagePowerInDecibelsForChannel(1))));
    }
}

void PlayController::drawProgressLine() {
    const RPLAudioPlayerState state = player_->state();
    const double duration = player_->duration();
    const double progress = player_->progress();
    std::string line = std::string(stateName(state));
    line.resize(10, ' ');
    // The clock and, for an item of known length, how far it has come; then the level of what
    // is being heard, labelled, and only while audio reaches the output (a sound server that has
    // not yet started playing shows neither a running clock nor a level).
    line += formatClock(progress) + " / " + (duration > 0 ? formatClock(duration) : "live ");
    if (duration > 0)
        line += " " + progressBar(progress, duration, 22);
    if (player_->meteringEnabled()) {
        const bool sounding = player_->renderedFrameCount() != meterFrames_;
        meterFrames_ = player_->renderedFrameCount();
        if (sounding && state != RPLAudioPlayerState::Paused) {
            const float peak = std::fmax(player_->peakPowerInDecibelsForChannel(0),
                                         player_->peakPowerInDecibelsForChannel(1));
            const float average = std::fmax(player_->averagePowerInDecibelsForChannel(0),
                                            player_->averagePowerInDecibelsForChannel(1));
            char levels[48];
            std::snprintf(levels, sizeof levels, " %6.1f dB", static_cast<double>(peak));
            line += "  level " + levelBar(average, 16) + levels;
        } else {
            line += "  level " + levelBar(-INFINITY, 16) + "   --.- dB";
        }
    }
    if (const float volume = player_->volume(); volume != 1.0f) {
        char text[24];
        std::snprintf(text, sizeof text, "  vol %.0f%%", static_cast<double>(volume) * 100.0);
        line += text;
    }
    if (recorder_ && !recorder_->isStopped())
        line += "  rec";
    if (state == RPLAudioPlayerState::Buffering)
        line += "  buffering...";
    if (!streamTitle_.empty()) {
        // At most 60 bytes of the title, cut between characters.
        size_t cut = std::min<size_t>(streamTitle_.size(), 60);
        while (cut < streamTitle_.size() && (static_cast<unsigned char>(streamTitle_[cut]) & 0xC0) == 0x80)
            --cut;
        line += "  " + printableOnTerminal(streamTitle_.substr(0, cut)) +
                (cut < streamTitle_.size() ? "..." : "");
    }
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    progressLineShown_ = true;
}

// Called before other text goes to stderr, so that it starts on an empty line. Without a line on
// screen it writes nothing, keeping escape codes out of redirected output.
void PlayController::clearProgressLine() {
    if (!progressLineShown_)
        return;
    std::fputs("\r\x1b[K", stderr);
    progressLineShown_ = false;
}

// Once a status is set, later calls do nothing, so an error that arrives after the user quits does
// not change the exit status. The player is not disposed of here, because finish() can run inside
// one of its callbacks.
void PlayController::finish(int status) {
    if (exitStatus_)
        return;
    exitStatus_ = status;
    clearProgressLine();
    if (mainLoop_)
        mainLoop_->stop();
}

void PlayController::stopRecording() {
    if (!recorder_)
        return;
    if (player_)
        player_->setPacketTap(nullptr);
    recorder_->stopAndWait(); // every file is closed and renamed
    recorder_.reset();
    showRecordingReports();
}

void PlayController::showRecordingReports() {
    std::vector<nlohmann::ordered_json> reports;
    {
        std::lock_guard lock(recordingReportsMutex_);
        reports.swap(recordingReports_);
    }
    for (const auto& report : reports) {
        emit(report);
        clearProgressLine();
        if (report["event"] == "recordingStopped")
            std::fprintf(stderr, "ondabar-play: recording stopped: %s\n",
                         report["reason"].get<std::string>().c_str());
        else if (showProgress_)
            std::fprintf(stderr, "Recorded %s\n", report["path"].get<std::string>().c_str());
    }
}

void PlayController::stepVolume(float step) {
    const float volume = std::clamp(std::round((player_->volume() + step) * 10.0f) / 10.0f, 0.0f, 4.0f);
    player_->setVolume(volume);
    if (showProgress_)
        drawProgressLine();
}

void PlayController::shutdown() {
    stopRecording();
    if (!player_)
        return;
    player_->setDelegate(nullptr);
    player_->dispose();
    player_.reset();
}

} // namespace ondabar::play
