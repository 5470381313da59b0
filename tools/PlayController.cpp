#include "tools/PlayController.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/output/OutputDevice.h"

#include <cmath>
#include <unistd.h>

namespace ondabar::play {

namespace {

double nowSeconds() {
    return static_cast<double>(monotonicMs()) / 1000.0;
}

const char* stateName(RPLAudioPlayerState state) {
    switch (state) {
    case RPLAudioPlayerState::Ready:
        return "Ready";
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

// Seconds for an event line, to the millisecond (a non-finite value as 0).
double seconds(double value) {
    return std::isfinite(value) ? std::round(value * 1000.0) / 1000.0 : 0.0;
}

} // namespace

PlayController::PlayController(PlayOptions options, std::shared_ptr<RunLoop> mainLoop)
    : options_(std::move(options))
    , mainLoop_(std::move(mainLoop)) {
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
    if (!options_.output.empty()) {
        const std::string text = options_.output + (options_.fast ? ",fast" : "");
        const auto selection = audio::parseOutputSelection(text);
        if (!selection) {
            std::fprintf(stderr, "ondabar-play: cannot use the output %s\n", text.c_str());
            return false;
        }
        factory = [selection] { return audio::makeOutputDevice(*selection); };
    }
    player_ = RPLAudioPlayer::initWithOptions(playerOptions, factory);
    player_->setDelegate(this);
    if (options_.volume)
        player_->setVolume(*options_.volume);
    for (const auto& [band, gainDb] : options_.gainsDb)
        player_->setGain(gainDb, band);
    if (options_.meter || showProgress_)
        player_->setMeteringEnabled(true);
    startedSeconds_ = lastAudioSeenSeconds_ = nowSeconds();
    playFrom(0);
    return true;
}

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

void PlayController::didStartPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& queueItemId) {
    streamTitle_.clear();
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
        std::fprintf(stderr, "Playing %s\n", queueItemId.description().c_str());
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
        finish(kExitPlayedToEnd);
}

void PlayController::didFinishPlayingQueueItemId(RPLAudioPlayer*, const RPLQueueItemId& queueItemId,
                                                 RPLAudioPlayerStopReason stopReason, double progress,
                                                 double duration) {
    emit({{"event", "didFinishPlayingQueueItemId"},
          {"id", queueItemId.description()},
          {"stopReason", static_cast<int32_t>(stopReason)},
          {"progress", seconds(progress)},
          {"duration", seconds(duration)}});
    if (restQueued_ && !options_.urls.empty() && queueItemId.description() == options_.urls.back()) {
        lastItemFinished_ = true;
        finishIfPlayedToEnd();
    }
}

void PlayController::unexpectedError(RPLAudioPlayer*, RPLAudioPlayerErrorCode errorCode) {
    emit({{"event", "unexpectedError"}, {"code", static_cast<int32_t>(errorCode)}});
    clearProgressLine();
    std::fprintf(stderr, "ondabar-play: the player reported error %d\n", static_cast<int32_t>(errorCode));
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
    case Key::Quit:
        finish(kExitPlayedToEnd);
        break;
    }
}

void PlayController::tick() {
    if (!player_ || exitStatus_)
        return;
    const double now = nowSeconds();
    const double progress = player_->progress();
    const RPLAudioPlayerState state = player_->state();
    // Paused time is the user's choice, not a failure to play.
    if ((state == RPLAudioPlayerState::Playing && progress != lastProgress_) ||
        state == RPLAudioPlayerState::Paused)
        lastAudioSeenSeconds_ = now;
    lastProgress_ = progress;
    if (now - lastAudioSeenSeconds_ > options_.giveUpAfterSeconds) {
        clearProgressLine();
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
    std::string line = std::string(stateName(state));
    line.resize(10, ' ');
    line += formatClock(player_->progress()) + " / " + (duration > 0 ? formatClock(duration) : "live ");
    if (player_->meteringEnabled()) {
        const float peak =
            std::fmax(player_->peakPowerInDecibelsForChannel(0), player_->peakPowerInDecibelsForChannel(1));
        const float average = std::fmax(player_->averagePowerInDecibelsForChannel(0),
                                        player_->averagePowerInDecibelsForChannel(1));
        char levels[48];
        std::snprintf(levels, sizeof levels, " %6.1f dB", static_cast<double>(peak));
        line += "  [" + levelBar(average, 24) + "]" + levels;
    }
    if (state == RPLAudioPlayerState::Buffering)
        line += "  buffering...";
    if (!streamTitle_.empty()) {
        // At most 60 bytes of the title, cut between characters.
        size_t cut = std::min<size_t>(streamTitle_.size(), 60);
        while (cut < streamTitle_.size() && (static_cast<unsigned char>(streamTitle_[cut]) & 0xC0) == 0x80)
            --cut;
        line += "  " + streamTitle_.substr(0, cut) + (cut < streamTitle_.size() ? "..." : "");
    }
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    progressLineShown_ = true;
}

void PlayController::clearProgressLine() {
    if (!progressLineShown_)
        return;
    std::fputs("\r\x1b[K", stderr);
    progressLineShown_ = false;
}

void PlayController::finish(int status) {
    if (exitStatus_)
        return;
    exitStatus_ = status;
    clearProgressLine();
    if (mainLoop_)
        mainLoop_->stop();
}

void PlayController::shutdown() {
    if (!player_)
        return;
    player_->setDelegate(nullptr);
    player_->dispose();
    player_.reset();
}

} // namespace ondabar::play
