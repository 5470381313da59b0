#pragma once

// One HTTP read stream run on a loop thread of its own, its bytes and events collected there: the
// glue the HTTP stream's tests share.

#include "platform/HttpReadStream.h"
#include "platform/RunLoop.h"
#include "tests/common/LoopThread.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondabar {

// Collects a stream's bytes and events on the loop thread; reads on every data event unless
// told to hold back.
class Collector : public ReadStreamClient {
public:
    void handleStreamEvent(ReadStream& stream, uint32_t kind) override {
        events.push_back(kind);
        if (kind == kStreamEventHasBytesAvailable) {
            // The hook runs before reading is checked, so it can switch reading off or take the
            // bytes itself; the hasBytesAvailable check then skips a pointless read.
            if (onData)
                onData(stream);
            if (reading && stream.hasBytesAvailable())
                readSome(stream);
        } else if (kind == kStreamEventEndEncountered) {
            ended = true;
        } else if (kind == kStreamEventErrorOccurred) {
            failed = true;
        }
    }
    void readSome(ReadStream& stream) {
        uint8_t buffer[64 * 1024];
        const int32_t n = stream.read(buffer, sizeof buffer);
        // Zero and negative results add no bytes but are still kept in lastRead.
        if (n > 0)
            bytes.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        lastRead = n;
    }

    bool reading = true;
    std::function<void(ReadStream&)> onData;
    std::string bytes;
    std::vector<uint32_t> events;
    int32_t lastRead = 0;
    bool ended = false;
    bool failed = false;
};

constexpr uint32_t kAllEvents =
    kStreamEventHasBytesAvailable | kStreamEventErrorOccurred | kStreamEventEndEncountered;

class StreamRun {
public:
    // `prepare` sets the client up before the stream opens, so that it sees the first event too.
    explicit StreamRun(HttpRequest request, bool reading = true,
                       const std::function<void(Collector&)>& prepare = {}) {
        thread.sync([&] {
            client = std::make_shared<Collector>();
            client->reading = reading;
            if (prepare)
                prepare(*client);
            stream = HttpReadStream::create(std::move(request));
            stream->setClient(kAllEvents, client);
            stream->scheduleWithRunLoop(thread.loop());
            opened = stream->open();
        });
    }
    ~StreamRun() {
        thread.sync([&] {
            stream->close();
            stream.reset();
            client.reset();
        });
    }
    bool waitUntilFinished(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return thread.waitFor([&] { return client->ended || client->failed; }, timeout);
    }
    template <typename F> auto onLoop(F&& f) { return thread.sync(std::forward<F>(f)); }
    HttpResponse response() {
        return thread.sync([&] {
            const HttpResponse* r = stream->response();
            return r ? *r : HttpResponse{9999, {}};
        });
    }

    // Declared first, so it is destroyed after the stream and client pointers.
    testing::LoopThread thread;
    std::shared_ptr<HttpReadStream> stream;
    std::shared_ptr<Collector> client;
    bool opened = false;
};

inline HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

} // namespace ondabar
