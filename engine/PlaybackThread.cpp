#include "engine/PlaybackThread.h"

#include "datasources/RPLDataSource.h"
#include "platform/Log.h"

#include <climits>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ondabar {
namespace {

// The run loop's deadline: a pass runs at least this often.
constexpr std::chrono::seconds kRunDeadline{10};

// Asks for the highest priority the system grants: real-time round robin when allowed, else the
// lowest nice value the process may set. Logs what was granted.
void raisePlaybackThreadPriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) {
        logf("RPLAudioPlayer playback thread runs with SCHED_RR priority %d", param.sched_priority);
        return;
    }
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    for (int nice = -20; nice <= 0; ++nice) {
        if (setpriority(PRIO_PROCESS, tid, nice) == 0) {
            logf("RPLAudioPlayer playback thread runs with nice %d (real-time scheduling not permitted)",
                 nice);
            return;
        }
    }
    logf("RPLAudioPlayer playback thread keeps its default priority");
}

} // namespace

void PlaybackThread::Handshake::raise() {
    {
        std::lock_guard lock(mutex_);
        raised_ = true;
    }
    changed_.notify_all();
}

void PlaybackThread::Handshake::waitAndLower() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return raised_; });
    raised_ = false;
}

PlaybackThread::PlaybackThread(Client& client, PacketDecoderClient& decoding, WakeSignal& wakeSignal,
                               uint32_t readBufferSize)
    : client_(client)
    , wakeSignal_(wakeSignal)
    , readBuffer_(readBufferSize, 0)
    , decoder_(decoding) {}

PlaybackThread::~PlaybackThread() {
    join();
}

void PlaybackThread::start(std::shared_ptr<void> keepAlive) {
    thread_ = std::thread([this, keepAlive = std::move(keepAlive)] { run(); });
    started_.waitAndLower();
}

void PlaybackThread::run() {
    auto loop = std::make_shared<RunLoop>();
    {
        std::lock_guard guard(runLoopMutex_);
        runLoop_ = loop;
    }
    raisePlaybackThreadPriority();
    // What the render thread hands on wakes the loop; the pass that follows acts on it.
    if (wakeSignal_.fd() >= 0)
        wakeSource_ = loop->addFdSource(wakeSignal_.fd(), POLLIN, [this](FdSource&, short) {
            wakeSignal_.take();
            client_.wakeSignalRaised();
        });
    started_.raise();
    loop->addKeepAlivePort();

    while (client_.schedulingPass())
        loop->runOnce(kRunDeadline);

    client_.threadEnding();
    {
        std::lock_guard guard(runLoopMutex_);
        runLoop_.reset();
    }
    client_.threadEnded();
    wakeSource_.reset();
    loop->shutdown();
    finished_.raise();
}

void PlaybackThread::requestStop() {
    if (const auto loop = runLoop()) {
        loop->perform([this] {
            stopRequested_.store(true, std::memory_order_release);
            if (auto* current = RunLoop::current())
                current->stop();
        });
    }
    stopRequested_.store(true, std::memory_order_release);
    // A decoder waiting for room looks again (it reads the request before it waits).
    wakeSignal_.raise();
}

void PlaybackThread::waitUntilEnded() {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
        return;
    if (!runLoop())
        return; // ended already (its last acts may still run: join waits for them)
    finished_.waitAndLower();
}

void PlaybackThread::join() {
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

std::shared_ptr<RunLoop> PlaybackThread::runLoop() const {
    std::lock_guard guard(runLoopMutex_);
    return runLoop_;
}

bool PlaybackThread::invoke(std::function<void()> task) {
    const auto loop = runLoop();
    if (!loop)
        return false;
    loop->perform(std::move(task));
    return true;
}

PlaybackThread::Decoded PlaybackThread::readAndDecode(RPLDataSource& source) {
    if (!source.hasBytesAvailable())
        return Decoded::Nothing;
    const auto size = static_cast<int32_t>(std::min<size_t>(readBuffer_.size(), INT32_MAX));
    const int64_t readStart = source.position();
    const int32_t count = source.readIntoBuffer(readBuffer_.data(), size);
    if (count == 0)
        return Decoded::Nothing;
    // Only a stream of known length is one file whose gapless figures describe all of it; the
    // tag at the start of an endless stream describes a file it once began with.
    if (!decoder_.hasStream() &&
        decoder_.openStream(source.audioFileTypeHint(), source.length() > 0) != audio::kAudioOK)
        return Decoded::NoParser;
    if (count < 0) {
        // The read failed: reopen the source where it stands.
        source.seekToOffset(source.position());
        return Decoded::ReadFailed;
    }
    return client_.parseRead(readStart, readBuffer_.data(), static_cast<uint32_t>(count)) == audio::kAudioOK
               ? Decoded::Parsed
               : Decoded::ParseFailed;
}

} // namespace ondabar
