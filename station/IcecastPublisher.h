#pragma once

#include "station/IcecastTarget.h"
#include "station/MusicLibrary.h"
#include "station/SongPicker.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The station's live channels published to Icecast, one source per channel with MP3 songs, through
// libshout: channel ID plays on the mount /PREFIX-ID as the station's own live stream would (its
// songs by turns, paced by the frames' playing time, so the mount neither runs ahead nor falls
// behind however long it plays), and the mount's title follows each song. When Icecast goes away
// (a restart, a network fault) the source connects again with a growing delay and the channel
// goes on where it was; a source that Icecast stops taking bytes from is given up and connected
// again the same way.
//
// Threads: one per channel, started by start() and joined by stop() (or destruction), which any
// thread may call; every wait of a publishing thread ends at once on the stop. Nothing here
// logs or reports the password.

namespace ondabar::station {

class IcecastPublisher {
public:
    struct Mount {
        std::string channelId;
        std::string channelName;
        std::string path;      // "/PREFIX-ID"
        std::string publicUrl; // where listeners reach it
    };

    // Opens libshout and makes a mount for every channel of `library` with MP3 songs (channels
    // without are left out with a log line); nothing is sent before start(). Null, with `error`
    // set, when libshout cannot be loaded.
    static std::unique_ptr<IcecastPublisher> create(std::shared_ptr<const MusicLibrary> library,
                                                    IcecastTarget target, uint64_t randomSeed,
                                                    std::string* error);
    // Starts publishing, a thread per mount. Once.
    void start();
    ~IcecastPublisher();
    IcecastPublisher(const IcecastPublisher&) = delete;
    IcecastPublisher& operator=(const IcecastPublisher&) = delete;

    void stop();

    const std::vector<Mount>& mounts() const { return mounts_; } // immutable

private:
    IcecastPublisher(std::shared_ptr<const MusicLibrary> library, IcecastTarget target, uint64_t randomSeed);
    void publish(const Mount& mount, const Channel& channel);
    // Waits up to `ns`; false when the stop came first.
    bool waitUnlessStopping(int64_t ns);
    bool isStopping();
    // An error text of libshout's with anything that could be the password taken out.
    std::string safeError(const std::string& text) const;

    const std::shared_ptr<const MusicLibrary> library_; // immutable
    const IcecastTarget target_;                        // immutable
    const struct ShoutApi* shout_ = nullptr;            // immutable after start()
    std::vector<Mount> mounts_;                         // immutable after create()
    std::vector<const Channel*> channels_;              // immutable after create(), as mounts_
    SongPicker picker_;                                 // thread-safe
    std::mutex stopMutex_;                              // guards isStopping_
    std::condition_variable stopped_;
    bool isStopping_ = false;
    std::vector<std::thread> threads_; // started by start(), joined by stop()
};

} // namespace ondabar::station
