// Construction, options and the public operations and queries of RPLAudioPlayer; logging and
// errors.

#include "engine/AudioPlayerCore.h"
#include "platform/Log.h"

#include <climits>

namespace ondabar {

using IS = RPLAudioPlayerInternalState;

namespace {

// The ring buffer's capacity: the byte size of bufferSizeInSeconds of canonical audio, in frames.
uint32_t pcmBufferFramesFor(uint32_t bufferSizeInSeconds) {
    // The cast cuts the byte count to 32 bits, so a count beyond that would give a smaller buffer
    // than asked for. The duration passed in has already been capped by effectiveOptions().
    const auto bytes = static_cast<uint32_t>(audio::kCanonicalBytesPerFrame *
                                             (bufferSizeInSeconds * audio::kCanonicalSampleRate));
    return bytes / audio::kCanonicalBytesPerFrame;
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
    if (o.secondsRequiredToPlayFromRealTimeSource == 0.0f)
        o.secondsRequiredToPlayFromRealTimeSource =
            o.bufferSizeInSeconds <= 1 ? static_cast<float>(o.bufferSizeInSeconds) : 1.0f;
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
    auto& core = *player->core_;
    core.graph.createAudioGraph();
    core.thread.start(player);
    return player;
}

// Both forms of the options are handed on: the Core works with the effective ones, while the graph
// receives the caller's own, zeros included.
RPLAudioPlayer::RPLAudioPlayer(PrivateTag, RPLAudioPlayerOptions options,
                               audio::OutputDeviceFactory deviceFactory)
    : core_(std::make_unique<Core>(*this, effectiveOptions(options), options, std::move(deviceFactory))) {}

RPLAudioPlayer::Core::Core(RPLAudioPlayer& owner, const RPLAudioPlayerOptions& effective,
                           const RPLAudioPlayerOptions& given, audio::OutputDeviceFactory deviceFactory)
    : player(owner)
    , options(effective)
    , stateMachine([this](RPLAudioPlayerState state, RPLAudioPlayerState previous) {
        announceStateChange(state, previous);
    })
    , pcmBuffer(pcmBufferFramesFor(effective.bufferSizeInSeconds))
    , queues(retirement)
    , filters(retirement)
    , graph(given, std::move(deviceFactory), {&RPLAudioPlayer::outputRenderCallback, &owner},
            [this] { unexpectedError(RPLAudioPlayerErrorCode::AudioSystemError); })
    , renderer({pcmBuffer, queues, stateMachine, filters, graph, renderRecords, wakeSignal, retirement, muted,
                waiting},
               RenderThresholds::forOptions(effective))
    , thread(*this, *this, wakeSignal, effective.readBufferSize) {
    resetPcmBuffers();
}

RPLAudioPlayer::Core::~Core() = default;

RPLAudioPlayer::~RPLAudioPlayer() {
    logf("RPLAudioPlayer dealloc");
    // The state machine is told first, and the audio resources are torn down while core_ and its
    // members still exist. The members themselves are destroyed only after this body.
    core_->stateMachine.setDeallocating();
    core_->destroyAudioResources();
}

// ---- Logging and errors ----

void RPLAudioPlayer::Core::logInfo(const std::string& line) {
    // The delegate runs arbitrary code on the calling thread, which the render path cannot wait
    // for. Some callers, such as setDataSource(), log with the player mutex held, so the delegate
    // is then called under that lock.
    realtime::assertNotInRenderPath("logInfo");
    if (auto* receiver = player.delegate(); receiver && receiver->respondsToLogInfo())
        receiver->logInfo(&player, line);
}

// Joins the two with a space: "setDataSource" and "Playing: x" give "setDataSource Playing: x".
// The line is built even when no delegate wants it.
void RPLAudioPlayer::Core::logInfo(const char* operation, const std::string& message) {
    logInfo(formatf("%s %@", operation, message));
}

void RPLAudioPlayer::Core::unexpectedError(RPLAudioPlayerErrorCode errorCode) {
    setInternalState(IS::Error);
    queueUnexpectedErrorEvent(errorCode);
}

void RPLAudioPlayer::Core::queueUnexpectedErrorEvent(RPLAudioPlayerErrorCode errorCode) {
    RPLAudioPlayer* self = &player;
    playbackThreadQueueMainThreadSyncBlock([self, errorCode] {
        if (auto* receiver = self->delegate())
            receiver->unexpectedError(self, errorCode);
    });
}

void RPLAudioPlayer::Core::itemFailed(RPLQueueEntry& entry, RPLAudioPlayerErrorCode errorCode,
                                      std::string reason, bool isFinal) {
    itemFailed(entry, RPLQueueItemFailure{errorCode, entry.location, std::move(reason), isFinal});
}

void RPLAudioPlayer::Core::itemFailed(RPLQueueEntry& entry, RPLQueueItemFailure failure) {
    const RPLAudioPlayerErrorCode errorCode = failure.errorCode;
    logf("RPLAudioPlayer: %@: %@", failure.item, failure.reason);
    entry.failed.store(true);
    setInternalState(IS::Error);
    RPLAudioPlayer* self = &player;
    playbackThreadQueueMainThreadSyncBlock([self, id = entry.queueItemId(), failure = std::move(failure)] {
        auto* receiver = self->delegate();
        if (receiver && receiver->respondsToDidFailQueueItemId())
            receiver->didFailQueueItemId(self, id, failure);
    });
    queueUnexpectedErrorEvent(errorCode);
}

// ---- Play now ----

void RPLAudioPlayer::play(const std::string& urlText) {
    // The text itself becomes the item's id, whereas playURL() makes the id from the parsed URL.
    play(urlText, RPLQueueItemId(urlText));
}

void RPLAudioPlayer::play(const std::string& urlText, RPLQueueItemId queueItemId) {
    playURL(RPLURL::fromString(urlText), std::move(queueItemId));
}

void RPLAudioPlayer::playURL(const RPLURL& url) {
    playURL(url, RPLQueueItemId(url));
}

void RPLAudioPlayer::playURL(const RPLURL& url, RPLQueueItemId queueItemId) {
    core_->playEntry(makeEntry(dataSourceFromURL(url), std::move(queueItemId), url.absoluteString()));
}

void RPLAudioPlayer::playDataSource(std::shared_ptr<RPLDataSource> dataSource) {
    // The id is made in a statement of its own because the next one moves dataSource away. A null
    // source gets the description "(null)" and is passed on.
    auto id =
        RPLQueueItemId::fromValue(dataSource, dataSource ? dataSource->description() : std::string("(null)"));
    playDataSource(std::move(dataSource), std::move(id));
}

void RPLAudioPlayer::playDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId) {
    setDataSource(std::move(dataSource), std::move(queueItemId));
}

void RPLAudioPlayer::setDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId) {
    std::string location = dataSource ? dataSource->description() : std::string();
    core_->playEntry(makeEntry(std::move(dataSource), std::move(queueItemId), std::move(location)));
}

void RPLAudioPlayer::Core::playEntry(RPLQueueEntryRef entry) {
    {
        std::lock_guard lock(playerMutex);
        PlayerQueues::Batch batch(queues);
        logInfo("setDataSource", formatf("Playing: %@", entry->queueItemId().description()));
        clearQueueLocked();
        queues.enqueueUpcoming(std::move(entry));
        setInternalState(IS::PendingNext);
    }
    wakeupPlaybackThread();
}

RPLQueueEntryRef RPLAudioPlayer::makeEntry(std::shared_ptr<RPLDataSource> dataSource,
                                           RPLQueueItemId queueItemId, std::string location) {
    auto entry = RPLQueueEntry::initWithDataSource(std::move(dataSource), std::move(queueItemId));
    entry->location = std::move(location);
    return entry;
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
    core_->queueEntry(makeEntry(dataSourceFromURL(url), std::move(queueItemId), url.absoluteString()));
}

void RPLAudioPlayer::queueDataSource(std::shared_ptr<RPLDataSource> dataSource, RPLQueueItemId queueItemId) {
    std::string location = dataSource ? dataSource->description() : std::string();
    core_->queueEntry(makeEntry(std::move(dataSource), std::move(queueItemId), std::move(location)));
}

void RPLAudioPlayer::Core::queueEntry(RPLQueueEntryRef entry) {
    {
        std::lock_guard lock(playerMutex);
        queues.enqueueUpcoming(std::move(entry));
    }
    wakeupPlaybackThread();
}

// ---- Control ----

void RPLAudioPlayer::pause() {
    core_->pause();
}
void RPLAudioPlayer::resume() {
    core_->resume();
}
void RPLAudioPlayer::stop() {
    core_->stop();
}
void RPLAudioPlayer::dispose() {
    core_->dispose();
}
void RPLAudioPlayer::seekToTime(double seconds) {
    core_->seekToTime(seconds);
}
bool RPLAudioPlayer::isMuted() const {
    return core_->muted.load(std::memory_order_relaxed);
}
void RPLAudioPlayer::setMuted(bool value) {
    core_->muted.store(value, std::memory_order_relaxed);
}
void RPLAudioPlayer::setPacketTap(std::shared_ptr<RPLPacketTap> tap) {
    core_->packetTap.setTap(std::move(tap));
}
std::shared_ptr<RPLPacketTap> RPLAudioPlayer::packetTap() const {
    return core_->packetTap.tap();
}

// ---- Queries ----

RPLAudioPlayerState RPLAudioPlayer::state() const {
    return core_->stateMachine.state();
}
RPLAudioPlayerStopReason RPLAudioPlayer::stopReason() const {
    return core_->stateMachine.stopReason();
}
const RPLAudioPlayerOptions& RPLAudioPlayer::options() const {
    return core_->options;
}
RPLAudioPlayerInternalState RPLAudioPlayer::stateBeforePaused() const {
    // This is a plain field of the Core, so it is read under the player mutex, unlike the states
    // above and below, which the state machine answers.
    std::lock_guard lock(core_->playerMutex);
    return core_->stateBeforePaused;
}
RPLAudioPlayerInternalState RPLAudioPlayer::internalState() const {
    return core_->stateMachine.internalState();
}

// The order of the checks matters. A pending seek answers with its target, so the position does
// not fall back to the old one meanwhile; PendingNext answers 0 before the playing entry, perhaps
// still the previous item, is asked.
double RPLAudioPlayer::progress() const {
    const auto& core = *core_;
    if (core.seek.isPending())
        return core.seek.requestedSeekTime();
    if (internalState() == IS::PendingNext)
        return 0;
    const auto entry = core.queues.playingEntry();
    if (!entry)
        return 0;
    // The seek time and the frame count are read under one lock so that they belong together: a
    // seek to 30 followed by two seconds' worth of frames gives 32.
    std::lock_guard guard(entry->spinLock);
    return entry->seekTime + static_cast<double>(entry->framesPlayed) / audio::kCanonicalSampleRate;
}

uint64_t RPLAudioPlayer::renderedFrameCount() const {
    return core_->renderer.audioFramesRendered();
}

double RPLAudioPlayer::duration() const {
    std::lock_guard lock(core_->playerMutex);
    return core_->durationLocked();
}

double RPLAudioPlayer::Core::durationLocked() const {
    if (player.internalState() == IS::PendingNext)
        return 0;
    const auto entry = queues.playingEntry();
    if (!entry)
        return 0;
    // The format fields are written on the playback thread under the player mutex.
    const double d = entry->duration();
    const double p = player.progress();
    return d > 0 && p > d ? p : d;
}

// Gives a default-constructed id when nothing is playing.
RPLQueueItemId RPLAudioPlayer::currentlyPlayingQueueItemId() const {
    const auto entry = core_->queues.playingEntry();
    return entry ? entry->queueItemId() : RPLQueueItemId();
}

// Returns a snapshot. The lock is released on return, so a later pendingQueueCount() may already
// disagree with the size of this list.
std::vector<RPLQueueItemId> RPLAudioPlayer::pendingQueue() const {
    std::lock_guard lock(core_->playerMutex);
    return core_->queues.pendingQueue();
}

uint64_t RPLAudioPlayer::pendingQueueCount() const {
    std::lock_guard lock(core_->playerMutex);
    return core_->queues.pendingQueueCount();
}

RPLQueueItemId RPLAudioPlayer::mostRecentlyQueuedStillPendingItem() const {
    std::lock_guard lock(core_->playerMutex);
    return core_->queues.mostRecentlyQueuedStillPendingItem();
}

// ---- Output graph ----

float RPLAudioPlayer::volume() const {
    // Volume, gain and equalizer calls go straight to the graph without taking the player mutex
    // here.
    return core_->graph.volume();
}
void RPLAudioPlayer::setVolume(float linearGain) {
    core_->graph.setVolume(linearGain);
}
void RPLAudioPlayer::setGain(float gainDb, int32_t band) {
    core_->graph.setGain(gainDb, band);
}
bool RPLAudioPlayer::equalizerEnabled() const {
    return core_->graph.equalizerEnabled();
}
void RPLAudioPlayer::setEqualizerEnabled(bool enabled) {
    core_->graph.setEqualizerEnabled(enabled);
}
std::shared_ptr<audio::OutputDevice> RPLAudioPlayer::outputDevice() const {
    return core_->graph.outputDevice();
}

} // namespace ondabar
