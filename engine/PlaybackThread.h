#pragma once

// The player's playback thread as a component: the thread, its run loop (the data sources'
// events and timers, the tasks other threads queue), the wake source that watches the render
// thread's wake signal, and the decoding entry: the read buffer every data event reads into, the
// PacketDecoder that parses and decodes those bytes into its client's room, and the entry whose
// batch is being decoded.
//
// The loop: a scheduling pass (the client's), then one run of the run loop of at most 10 s (it
// returns earlier when a source, a timer, a task or the wake signal needed it), again and again
// until the pass answers false once a stop was requested. Then, still on the thread, the client
// ends its playback side (`threadEnding`), the run loop is closed to new tasks, and the client
// releases its audio resources (`threadEnded`); `waitUntilEnded` returns after that.
//
// Threads: `start` once, from the creator; `requestStop`, `stopRequested`, `invoke`, `runLoop`,
// `waitUntilEnded` and `join` from any thread; `readAndDecode`, `decoder` and the decoding entry
// on the thread itself (and, once it has ended, on the thread that releases the player).

#include "engine/PacketDecoder.h"
#include "engine/RPLQueueEntry.h"
#include "engine/WakeSignal.h"
#include "platform/RunLoop.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ondabar {

class RPLDataSource;

class PlaybackThread {
public:
    // What the thread runs. All on the playback thread.
    class Client {
    public:
        virtual ~Client() = default;
        // One scheduling pass; false once the thread is to end.
        virtual bool schedulingPass() = 0;
        // The render thread raised the wake signal.
        virtual void wakeSignalRaised() = 0;
        // Feeds the `count` bytes just read, which began at the source's position `readStart`,
        // to the decoder (in one parse, or in pieces where something is placed between them).
        virtual audio::AudioStatus parseRead(int64_t readStart, const uint8_t* bytes, uint32_t count) = 0;
        // The loop has ended; tasks can still be queued.
        virtual void threadEnding() = 0;
        // The run loop is closed to tasks; the last act of the thread.
        virtual void threadEnded() = 0;
    };

    // `decoding` receives the decoder's callbacks; `readBufferSize` bytes are read per event.
    PlaybackThread(Client& client, PacketDecoderClient& decoding, WakeSignal& wakeSignal,
                   uint32_t readBufferSize);
    ~PlaybackThread();
    PlaybackThread(const PlaybackThread&) = delete;
    PlaybackThread& operator=(const PlaybackThread&) = delete;

    // Starts the thread, which holds `keepAlive` until it ends, and returns once its run loop is
    // set (tasks queued from now on run once the loop runs).
    void start(std::shared_ptr<void> keepAlive);
    // Asks the loop to end: every pass answers false from now on (the client reads
    // `stopRequested`), the run loop stops, and a decoder waiting for room wakes.
    void requestStop();
    bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    // Waits until the thread has done its last act; at once when it does not run or when called
    // on the thread itself.
    void waitUntilEnded();
    // Joins the thread (detaches it when called on the thread itself).
    void join();

    // The thread's run loop while it runs; null before and after.
    std::shared_ptr<RunLoop> runLoop() const;
    // Queues `task` on the run loop; false (the task dropped) when it is not running.
    bool invoke(std::function<void()> task);

    // ---- The decoding entry (playback thread) ----
    enum class Decoded {
        Nothing,     // no bytes: none available, or a read of 0
        NoParser,    // the stream parser could not be opened; the bytes are dropped
        ReadFailed,  // the read failed; the source was reopened where it stands
        ParseFailed, // the parser refused the bytes
        Parsed,      // the bytes went through the parser and the decoder
    };
    // Reads up to the read buffer's size from `source` and has the client feed it to the decoder
    // (its stream parser opened first when none is open), whose callbacks run inside.
    Decoded readAndDecode(RPLDataSource& source);
    PacketDecoder& decoder() { return decoder_; }
    const PacketDecoder& decoder() const { return decoder_; }
    // The entry whose packets are being decoded (the decoder's client sets it as a batch begins).
    const RPLQueueEntryRef& decodingEntry() const { return decodingEntry_; }
    void setDecodingEntry(RPLQueueEntryRef entry) { decodingEntry_ = std::move(entry); }

private:
    // A value that one side sets and the other waits for.
    class Handshake {
    public:
        void raise();
        void waitAndLower();

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool raised_ = false;
    };

    void run();

    Client& client_;
    WakeSignal& wakeSignal_;

    // ---- The thread's lifetime (the creator, the thread, the one who stops it) ----
    std::thread thread_;
    Handshake started_;
    Handshake finished_;
    mutable std::mutex runLoopMutex_; // guards runLoop_
    std::shared_ptr<RunLoop> runLoop_;
    std::atomic<bool> stopRequested_{false};

    // ---- The thread's own ----
    std::shared_ptr<FdSource> wakeSource_; // the wake signal, watched by the run loop
    std::vector<uint8_t> readBuffer_;
    PacketDecoder decoder_;
    RPLQueueEntryRef decodingEntry_;
};

} // namespace ondabar
