#include "station/IcecastPublisher.h"

#include "platform/Log.h"
#include "station/ChannelProgramme.h"
#include "station/IcecastAdmin.h"
#include "station/IcyMetadataWriter.h"
#include "station/ShoutLibrary.h"

#include <algorithm>
#include <chrono>

namespace ondabar::station {

namespace {

constexpr size_t kChunkBytes = 4096;
// Sent ahead at each connection, so that Icecast has a burst to give its first listeners at once.
constexpr int64_t kLeadNs = 1000000000;
constexpr int64_t kFirstRetryNs = 500000000;
constexpr int64_t kLastRetryNs = 30000000000;
constexpr int64_t kConnectTimeoutNs = 10000000000;
constexpr int64_t kPollNs = 10000000;
constexpr int kTitleTimeoutMs = 5000;
// Bytes libshout may hold for a server that takes none before the source is given up: some
// sixteen seconds of a 128 kbps song.
constexpr ssize_t kMaxQueuedBytes = 256 * 1024;

// A libshout handle, closed and freed on destruction. (libshout 2.4.6 frees nothing of a handle
// that has been closed, so a publisher keeps one handle for the life of a mount and opens and
// closes it again for each connection, rather than a handle for each try.)
class ShoutHandle {
public:
    ShoutHandle(const ShoutApi& api, shout_t* shout)
        : api_(api)
        , shout_(shout) {}
    ~ShoutHandle() {
        if (shout_) {
            api_.close(shout_);
            api_.free(shout_);
        }
    }
    ShoutHandle(const ShoutHandle&) = delete;
    ShoutHandle& operator=(const ShoutHandle&) = delete;
    shout_t* get() const { return shout_; }

private:
    const ShoutApi& api_;
    shout_t* shout_;
};

double seconds(int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

} // namespace

std::unique_ptr<IcecastPublisher> IcecastPublisher::create(std::shared_ptr<const MusicLibrary> library,
                                                           IcecastTarget target, uint64_t randomSeed,
                                                           std::string* error) {
    std::string reason;
    const ShoutApi* shout = shoutLibrary(reason);
    if (!shout) {
        if (error) {
            *error = "cannot publish to Icecast: " + reason;
        }
        return nullptr;
    }
    std::unique_ptr<IcecastPublisher> publisher(
        new IcecastPublisher(std::move(library), std::move(target), randomSeed));
    publisher->shout_ = shout;
    for (const Channel& channel : publisher->library_->channels()) {
        if (ChannelProgramme::mp3Songs(*publisher->library_, channel).empty()) {
            logf("icecast: channel %@ (%@) has no MP3 songs and is not published", channel.id, channel.name);
            continue;
        }
        const std::string path = publisher->target_.mountFor(channel.id);
        publisher->mounts_.push_back({channel.id, channel.name, path, publisher->target_.publicUrl + path});
        publisher->channels_.push_back(&channel);
    }
    return publisher;
}

void IcecastPublisher::start() {
    if (!threads_.empty()) {
        return;
    }
    for (size_t i = 0; i < mounts_.size(); ++i) {
        threads_.emplace_back([this, i] { publish(mounts_[i], *channels_[i]); });
    }
}

IcecastPublisher::IcecastPublisher(std::shared_ptr<const MusicLibrary> library, IcecastTarget target,
                                   uint64_t randomSeed)
    : library_(std::move(library))
    , target_(std::move(target))
    , picker_(randomSeed) {}

IcecastPublisher::~IcecastPublisher() {
    stop();
}

void IcecastPublisher::stop() {
    {
        std::lock_guard lock(stopMutex_);
        isStopping_ = true;
    }
    stopped_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool IcecastPublisher::isStopping() {
    std::lock_guard lock(stopMutex_);
    return isStopping_;
}

bool IcecastPublisher::waitUnlessStopping(int64_t ns) {
    std::unique_lock lock(stopMutex_);
    return !stopped_.wait_for(lock, std::chrono::nanoseconds(ns), [this] { return isStopping_; });
}

std::string IcecastPublisher::safeError(const std::string& text) const {
    std::string out = text.empty() ? std::string("no reason given") : text;
    if (!target_.password.empty()) {
        for (size_t at = out.find(target_.password); at != std::string::npos;
             at = out.find(target_.password, at + 3)) {
            out.replace(at, target_.password.size(), "***");
        }
    }
    return out;
}

void IcecastPublisher::publish(const Mount& mount, const Channel& channel) {
    const ShoutApi& api = *shout_;
    const std::string where = target_.description() + mount.path;
    ChannelProgramme programme(*library_, channel, picker_);
    StreamPacer pacer(kLeadNs);
    int64_t retryNs = kFirstRetryNs;
    // A chunk Icecast has not taken yet (kept across a reconnection, so no audio is skipped), and
    // the song on air, whose title a new connection announces again.
    std::string pending;
    int64_t pendingNs = 0;
    const Song* song = nullptr;
    ShoutHandle shout(api, api.create());
    shout_t* const s = shout.get();
    if (!s) {
        logf("icecast: %@: libshout has no memory; the channel is not published", where);
        return;
    }
    const std::string name = icyHeaderText(channel.name);
    const int kbps = programme.upcomingSong().bitrateKbps;
    const std::string bitrate = std::to_string(kbps > 0 ? kbps : 128);
    const bool isSet =
        api.setHost(s, target_.host.c_str()) == SHOUTERR_SUCCESS &&
        api.setPort(s, target_.port) == SHOUTERR_SUCCESS &&
        api.setUser(s, target_.user.c_str()) == SHOUTERR_SUCCESS &&
        api.setPassword(s, target_.password.c_str()) == SHOUTERR_SUCCESS &&
        api.setMount(s, mount.path.c_str()) == SHOUTERR_SUCCESS &&
        api.setAgent(s, "ondabar-station") == SHOUTERR_SUCCESS &&
        api.setProtocol(s, SHOUT_PROTOCOL_HTTP) == SHOUTERR_SUCCESS &&
        api.setContentFormat(s, SHOUT_FORMAT_MP3, SHOUT_USAGE_AUDIO, nullptr) == SHOUTERR_SUCCESS &&
        api.setNonblocking(s, SHOUT_BLOCKING_NONE) == SHOUTERR_SUCCESS &&
        api.setMeta(s, SHOUT_META_NAME, name.c_str()) == SHOUTERR_SUCCESS &&
        api.setPublic(s, 0) == SHOUTERR_SUCCESS &&
        api.setAudioInfo(s, SHOUT_AI_BITRATE, bitrate.c_str()) == SHOUTERR_SUCCESS;
    if (!isSet) {
        logf("icecast: %@: the source cannot be set up (%@); the channel is not published", where,
             safeError(api.getError(s)));
        return;
    }
    while (!isStopping()) {
        std::string reason;
        int status = api.open(s);
        // Non-blocking: the connection and the login go on while this thread polls for them, so a
        // stop never waits for a server that does not answer.
        for (int64_t waitedNs = 0;
             (status == SHOUTERR_BUSY || status == SHOUTERR_RETRY) && waitedNs < kConnectTimeoutNs;
             waitedNs += kPollNs) {
            if (!waitUnlessStopping(kPollNs)) {
                return;
            }
            status = api.getConnected(s);
        }
        if (status == SHOUTERR_BUSY || status == SHOUTERR_RETRY) {
            reason = "no answer within " + std::to_string(kConnectTimeoutNs / 1000000000) + " s";
        } else if (status != SHOUTERR_SUCCESS && status != SHOUTERR_CONNECTED) {
            reason = safeError(api.getError(s));
        }
        if (reason.empty()) {
            logf("icecast: channel %@ (%@) on %@", channel.id, channel.name, where);
            retryNs = kFirstRetryNs;
            pacer.restart();
            bool hasTitleToSend = song != nullptr;
            for (;;) {
                if (pending.empty()) {
                    ChannelProgramme::Chunk chunk;
                    if (!programme.next(kChunkBytes, chunk)) {
                        logf("icecast: channel %@ has nothing left to play (its songs are gone); %@ ends",
                             channel.id, where);
                        return;
                    }
                    pending.assign(chunk.bytes);
                    pendingNs = chunk.durationNs;
                    if (chunk.startsSong) {
                        song = chunk.song;
                        hasTitleToSend = true;
                        logf("icecast: %@ plays \"%@\"", where, icyStreamTitle(song->artist, song->title));
                    }
                }
                if (const int64_t waitNs = pacer.waitNs(); waitNs > 0 && !waitUnlessStopping(waitNs)) {
                    return;
                }
                if (hasTitleToSend) {
                    // The title changes as the song's first bytes go out.
                    std::string problem;
                    if (!updateIcecastTitle(
                            target_, mount.path, icyStreamTitle(song->artist, song->title), kTitleTimeoutMs,
                            [this] { return isStopping(); }, &problem)) {
                        if (isStopping()) {
                            return;
                        }
                        logf("icecast: %@: the title could not be set: %@", where, safeError(problem));
                    }
                    hasTitleToSend = false;
                }
                const int sent =
                    api.send(s, reinterpret_cast<const unsigned char*>(pending.data()), pending.size());
                if (sent != SHOUTERR_SUCCESS && sent != SHOUTERR_BUSY) {
                    reason = safeError(api.getError(s));
                    break;
                }
                pacer.sent(pendingNs);
                pending.clear();
                if (api.queueLength(s) > kMaxQueuedBytes) {
                    reason = "Icecast takes no more of the stream";
                    break;
                }
            }
        }
        api.close(s);
        if (isStopping()) {
            return;
        }
        logf("icecast: %@: %@; trying again in %.1f s", where, reason, seconds(retryNs));
        if (!waitUnlessStopping(retryNs)) {
            return;
        }
        retryNs = std::min(retryNs * 2, kLastRetryNs);
    }
}

} // namespace ondabar::station
