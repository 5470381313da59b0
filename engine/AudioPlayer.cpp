// Construction, options and the public operations of RPLAudioPlayer.

#include "engine/AudioPlayerInternals.h"
#include "platform/Log.h"

#include <climits>

namespace ondabar {

namespace {
constexpr double kCanonicalSampleRate = 44100.0;

uint32_t framesFor(float seconds) {
    return static_cast<uint32_t>(static_cast<double>(seconds) * kCanonicalSampleRate);
}
} // namespace

RPLAudioPlayerOptions RPLAudioPlayer::effectiveOptions(RPLAudioPlayerOptions o) {
    if (o.bufferSizeInSeconds == 0)
        o.bufferSizeInSeconds = 10;
    if (o.bufferSizeInSeconds > kMaximumBufferSizeInSeconds) {
        logf("RPLAudioPlayer bufferSizeInSeconds %u is larger than the maximum; using %u",
             o.bufferSizeInSeconds, kMaximumBufferSizeInSeconds);
        o.bufferSizeInSeconds = kMaximumBufferSizeInSeconds;
    }
    if (o.readBufferSize == 0)
        o.readBufferSize = 65536;
    if (o.readBufferSize > static_cast<uint32_t>(INT32_MAX))
        o.readBufferSize = static_cast<uint32_t>(INT32_MAX);
    if (o.secondsRequiredToStartPlaying == 0.0f)
        o.secondsRequiredToStartPlaying =
            o.bufferSizeInSeconds <= 1 ? static_cast<float>(o.bufferSizeInSeconds) : 1.0f;
    if (o.secondsRequiredToStartPlayingAfterBufferUnderun == 0.0f)
        o.secondsRequiredToStartPlayingAfterBufferUnderun =
            o.bufferSizeInSeconds <= 7 ? static_cast<float>(o.bufferSizeInSeconds) : 7.5f;
    if (o.gracePeriodAfterSeekInSeconds == 0.0f)
        o.gracePeriodAfterSeekInSeconds = 0.5f;
    return o;
}

std::shared_ptr<RPLAudioPlayer> RPLAudioPlayer::init() {
    return initWithOptions(RPLAudioPlayerOptions{});
}

std::shared_ptr<RPLAudioPlayer> RPLAudioPlayer::initWithOptions(RPLAudioPlayerOptions options,
                                                                audio::OutputDeviceFactory deviceFactory) {
    auto player = std::make_shared<RPLAudioPlayer>(PrivateTag{}, options, std::move(deviceFactory));
    auto& in = *player->internals_;
    in.createAudioGraph();
    in.createPlaybackThread();
    return player;
}

RPLAudioPlayer::RPLAudioPlayer(PrivateTag, RPLAudioPlayerOptions options,
                               audio::OutputDeviceFactory deviceFactory)
    : options_(options)
    , internals_(std::make_unique<Internals>(*this)) {
    volume_.store(1.0f);
    // A NaN first band counts as a band.
    equalizerEnabled_.store(!(options.equalizerBandFrequencies[0] == 0.0f));
    options_ = effectiveOptions(options);
    auto& in = *internals_;
    in.deviceFactory = std::move(deviceFactory);
    in.framesRequiredToStartPlaying = framesFor(options_.secondsRequiredToStartPlaying);
    in.framesRequiredToPlayAfterRebuffering =
        framesFor(options_.secondsRequiredToStartPlayingAfterBufferUnderun);
    in.framesRequiredBeforeWaitingForDataAfterSeekBecomesPlaying =
        framesFor(options_.gracePeriodAfterSeekInSeconds);
    in.setUpPcmBuffer(options_.bufferSizeInSeconds);
    in.readBufferSize = static_cast<int32_t>(options_.readBufferSize);
    in.readBuffer.assign(options_.readBufferSize, 0);
    internalState_.store(RPLAudioPlayerInternalState::Initialised);
    in.resetPcmBuffers();
}

RPLAudioPlayer::~RPLAudioPlayer() {
    logf("RPLAudioPlayer dealloc");
    internals_->deallocating.store(true);
    internals_->destroyAudioResources();
}

RPLAudioPlayer::Internals::Internals(RPLAudioPlayer& owner)
    : player(owner) {}

RPLAudioPlayer::Internals::~Internals() = default;

// ---- Logging and errors ----

void RPLAudioPlayer::Internals::logInfo(const std::string& line) {
    if (auto* receiver = player.delegate(); receiver && receiver->respondsToLogInfo())
        receiver->logInfo(&player, line);
}

void RPLAudioPlayer::Internals::logInfo(const char* operation, const std::string& message) {
    logInfo(formatf("%s %@", operation, message));
}

void RPLAudioPlayer::Internals::unexpectedError(RPLAudioPlayerErrorCode errorCode) {
    setInternalState(RPLAudioPlayerInternalState::Error);
    RPLAudioPlayer* self = &player;
    playbackThreadQueueMainThreadSyncBlock([self, errorCode] {
        if (auto* receiver = self->delegate())
            receiver->unexpectedError(self, errorCode);
    });
}

// ---- Play now ----

void RPLAudioPlayer::play(const std::string& urlText) {
    play(urlText, RPLQueueItemId(urlText));
}

void RPLAudioPlayer::play(const std::string& urlText, RPLQueueItemId queueItemId) {
    const RPLURL url = RPLURL::fromString(urlText);
    setDataSource(dataSourceFromURL(url), std::move(queueItemId));
}

void RPLAudioPlayer::playURL(const RPLURL& url) {
    playURL(url, RPLQueueItemId(url));
}

void RPLAudioPlayer::playURL(const RPLURL& url, RPLQueueItemId queueItemId) {
    setDataSource(dataSourceFromURL(url), std::move(queueItemId));
}

void RPLAudioPlayer::playDataSource(std::shared_ptr<RPLDataSource> dataSource) {
    auto id =
        RPLQueueItemId::fromValue(dataSource, dataSource ? dataSource->description() : std::string("(null)"));
    playDataSource(std::move(dataSource), std::move(id));
}

void RPLAudioPlayer::playDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId) {
    setDataSource(std::move(dataSource), std::move(queueItemId));
}

void RPLAudioPlayer::setDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId) {
    auto& in = *internals_;
    {
        std::lock_guard lock(in.playerMutex);
        in.logInfo("setDataSource", formatf("Playing: %@", queueItemId.description()));
        in.clearQueue();
        in.upcomingQueue.enqueue(
            RPLQueueEntry::initWithDataSource(std::move(dataSource), std::move(queueItemId)));
        in.upcomingQueueChanged();
        in.setInternalState(RPLAudioPlayerInternalState::PendingNext);
    }
    in.wakeupPlaybackThread();
}

// ---- Queue for later ----

void RPLAudioPlayer::queue(const std::string& urlText) {
    queueURL(RPLURL::fromString(urlText), RPLQueueItemId(urlText));
}

void RPLAudioPlayer::queue(const std::string& urlText, RPLQueueItemId queueItemId) {
    queueURL(RPLURL::fromString(urlText), std::move(queueItemId));
}

void RPLAudioPlayer::queueURL(const RPLURL& url) {
    queueURL(url, RPLQueueItemId(url));
}

void RPLAudioPlayer::queueURL(const RPLURL& url, RPLQueueItemId queueItemId) {
    queueDataSource(dataSourceFromURL(url), std::move(queueItemId));
}

void RPLAudioPlayer::queueDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId) {
    auto& in = *internals_;
    {
        std::lock_guard lock(in.playerMutex);
        in.upcomingQueue.enqueue(
            RPLQueueEntry::initWithDataSource(std::move(dataSource), std::move(queueItemId)));
        in.upcomingQueueChanged();
    }
    in.wakeupPlaybackThread();
}

// ---- Control ----

void RPLAudioPlayer::pause() {
    internals_->pause();
}
void RPLAudioPlayer::resume() {
    internals_->resume();
}
void RPLAudioPlayer::stop() {
    internals_->stop();
}
void RPLAudioPlayer::dispose() {
    internals_->dispose();
}
void RPLAudioPlayer::seekToTime(double seconds) {
    internals_->seekToTime(seconds);
}
void RPLAudioPlayer::setVolume(float linearGain) {
    internals_->setVolume(linearGain);
}
void RPLAudioPlayer::setGain(float gainDb, int32_t band) {
    internals_->setGain(gainDb, band);
}

std::shared_ptr<audio::OutputDevice> RPLAudioPlayer::outputDevice() const {
    auto* graph = internals_->audioGraph.load();
    return graph ? graph->outputDevice() : nullptr;
}

// ---- Queries ----

double RPLAudioPlayer::progress() const {
    const auto& in = *internals_;
    if (in.seekToTimeWasRequested.load())
        return in.requestedSeekTime.load();
    if (internalState() == RPLAudioPlayerInternalState::PendingNext)
        return 0;
    const auto entry = in.playingEntry();
    if (!entry)
        return 0;
    std::lock_guard guard(entry->spinLock);
    return entry->seekTime + static_cast<double>(entry->framesPlayed) / kCanonicalSampleRate;
}

double RPLAudioPlayer::duration() const {
    const auto& in = *internals_;
    if (internalState() == RPLAudioPlayerInternalState::PendingNext)
        return 0;
    const auto entry = in.playingEntry();
    if (!entry)
        return 0;
    // The format fields are written on the playback thread under the player mutex.
    std::lock_guard lock(in.playerMutex);
    const double d = entry->duration();
    const double p = progress();
    return d > 0 && p > d ? p : d;
}

RPLQueueItemId RPLAudioPlayer::currentlyPlayingQueueItemId() const {
    const auto entry = internals_->playingEntry();
    return entry ? entry->queueItemId() : RPLQueueItemId();
}

} // namespace ondabar
