#pragma once

#include "datasources/RPLHTTPDataSource.h"
#include "platform/Clock.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondabar::testing {

// An HTTP stream that answers from a script instead of the network: a response (or none, as for
// a status line that is not HTTP), body bytes given up front or fed later, and how it ends.
class ScriptedHttpStream final : public HttpStream {
public:
    struct Script {
        std::optional<HttpResponse> response = HttpResponse{200, {}};
        std::string body;
        enum class Ending { kNone, kEnd, kError } ending = Ending::kEnd;
        bool failOpen = false;
    };

    explicit ScriptedHttpStream(Script script)
        : script_(std::move(script))
        , bytes_(script_.body.begin(), script_.body.end()) {}

    bool open() override {
        if (script_.failOpen) {
            status_ = StreamStatus::Error;
            return false;
        }
        status_ = StreamStatus::Open;
        if (!bytes_.empty())
            lastByteMs_ = monotonicMs();
        signalEvent(kStreamEventHasBytesAvailable);
        finishIfDrained();
        return true;
    }
    void close() override {
        status_ = StreamStatus::Closed;
        cancelEvents();
    }
    int32_t read(uint8_t* buffer, int32_t size) override {
        if (status_ == StreamStatus::Error || status_ == StreamStatus::Closed ||
            status_ == StreamStatus::NotOpen)
            return -1;
        int32_t n = 0;
        while (n < size && !bytes_.empty()) {
            buffer[n++] = static_cast<uint8_t>(bytes_.front());
            bytes_.pop_front();
        }
        if (!bytes_.empty())
            signalEvent(kStreamEventHasBytesAvailable);
        finishIfDrained();
        return n;
    }
    bool hasBytesAvailable() const override { return !bytes_.empty(); }
    StreamStatus status() const override { return status_; }
    const HttpResponse* response() const override {
        return script_.response && status_ != StreamStatus::NotOpen ? &*script_.response : nullptr;
    }

    // Bytes count as arriving when the script starts or is fed; a finished script waits for
    // nothing.
    std::optional<uint64_t> lastActivityMs() const override {
        return finished_ ? std::optional<uint64_t>(monotonicMs()) : lastByteMs_;
    }

    // More body bytes arrive (a live stream).
    void feed(const std::string& bytes) {
        lastByteMs_ = monotonicMs();
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        signalEvent(kStreamEventHasBytesAvailable);
    }
    // The transfer completes: the stream ends once its bytes have been read.
    void finish() {
        script_.ending = Script::Ending::kEnd;
        finishIfDrained();
    }
    // The transfer fails now.
    void fail() {
        bytes_.clear();
        status_ = StreamStatus::Error;
        signalEvent(kStreamEventErrorOccurred);
    }

private:
    void finishIfDrained() {
        if (!bytes_.empty() || finished_ || status_ != StreamStatus::Open)
            return;
        if (script_.ending == Script::Ending::kEnd) {
            finished_ = true;
            status_ = StreamStatus::AtEnd;
            signalEvent(kStreamEventEndEncountered);
        } else if (script_.ending == Script::Ending::kError) {
            finished_ = true;
            status_ = StreamStatus::Error;
            signalEvent(kStreamEventErrorOccurred);
        }
    }

    Script script_;
    std::deque<char> bytes_;
    StreamStatus status_ = StreamStatus::NotOpen;
    bool finished_ = false;
    std::optional<uint64_t> lastByteMs_;
};

// An HTTP data source whose requests are answered by scripted streams, one script per request in
// order (the last one repeats). Records every request it builds.
class ScriptedHttpDataSource : public RPLHTTPDataSource {
public:
    using RPLHTTPDataSource::RPLHTTPDataSource;

    void addScript(ScriptedHttpStream::Script script) { scripts_.push_back(std::move(script)); }
    const std::vector<HttpRequest>& requests() const { return requests_; }
    const std::shared_ptr<ScriptedHttpStream>& lastStream() const { return lastStream_; }

protected:
    std::shared_ptr<HttpStream> makeStream(const HttpRequest& request) override {
        requests_.push_back(request);
        ScriptedHttpStream::Script script;
        if (!scripts_.empty()) {
            script = scripts_.front();
            if (scripts_.size() > 1)
                scripts_.pop_front();
        }
        lastStream_ = std::make_shared<ScriptedHttpStream>(std::move(script));
        return lastStream_;
    }

private:
    std::deque<ScriptedHttpStream::Script> scripts_;
    std::vector<HttpRequest> requests_;
    std::shared_ptr<ScriptedHttpStream> lastStream_;
};

} // namespace ondabar::testing
