#include "tests/support/FaultResponse.h"

#include "httpserver/ByteRange.h"
#include "httpserver/HttpStatus.h"
#include "httpserver/ServerConnection.h"
#include "platform/Clock.h"

#include <algorithm>
#include <limits>
#include <string>

namespace ondabar::test::detail {
namespace {

using http::ServerConnection;

constexpr uint64_t kNsPerSecond = 1000000000;
// Stands for "no limit" in lengths, allowances and the drop offset alike; as the largest value it
// drops out of a std::min by itself.
constexpr uint64_t kEndless = std::numeric_limits<uint64_t>::max();
constexpr size_t kMaxPieceBytes = 16384;

// Hands out body bytes by absolute offset, for the three body sources.
class BodyBytes {
public:
    explicit BodyBytes(const Resource& r)
        : resource(r) {}

    // An empty looping body counts as finite with length 0, since append() would otherwise take an
    // offset modulo zero.
    bool isEndless() const {
        return resource.source == BodySource::kPatternForever ||
               (resource.source == BodySource::kLoopForever && !resource.body.empty());
    }
    uint64_t finiteLength() const { return isEndless() ? kEndless : resource.body.size(); }

    void append(std::string& out, uint64_t offset, size_t count) const {
        if (resource.source == BodySource::kPatternForever) {
            out += patternBytes(offset, count);
            return;
        }
        // Wraps around the end of the body: with 10 bytes, offset 27 and count 8 it copies 3 bytes
        // from position 7, then 5 from position 0. A request that stays inside the body is done in
        // one pass.
        const std::string& body = resource.body;
        while (count > 0) {
            const size_t at = static_cast<size_t>(offset % body.size());
            const size_t n = std::min(count, body.size() - at);
            out.append(body, at, n);
            offset += n;
            count -= n;
        }
    }

private:
    const Resource& resource;
};

// The byte budget of a paced body: a burst, then a steady rate from the last (re)start.
class Pacer {
public:
    // The clock starts at construction, so the pacer is made after the header has gone out; time
    // spent before that earns nothing.
    explicit Pacer(const Pacing& p)
        : pacing(p)
        , startNs(monotonicNs())
        , burstBytes(p.burstBytes) {}

    // How many bytes past `sentBytes` may go out now (kEndless when unpaced).
    uint64_t allowance(uint64_t sentBytes) const {
        if (pacing.bytesPerSecond == 0) {
            return kEndless;
        }
        const uint64_t elapsedNs = monotonicNs() - startNs;
        // Computed in double because the integer product can pass 64 bits: 1,000,000 bytes/s over
        // 20,000 s is already 2e19.
        const auto earned = static_cast<uint64_t>(static_cast<double>(pacing.bytesPerSecond) *
                                                  static_cast<double>(elapsedNs) / kNsPerSecond);
        // At 1000 bytes/s with a burst of 500, the budget after 2 s is 2500; with 2200 bytes sent,
        // 300 more may go.
        const uint64_t budget = startBytes + burstBytes + earned;
        return budget > sentBytes ? budget - sentBytes : 0;
    }
    // When `wantBytes` more than `sentBytes` will be allowed.
    uint64_t deadlineFor(uint64_t sentBytes, uint64_t wantBytes) const {
        // The inverse of allowance(), to be used only with a non-zero rate and when the wanted
        // bytes go beyond start plus burst, or the unsigned subtraction wraps. sendResponse()
        // keeps to this by asking only after allowance() fell short. The extra nanosecond makes up
        // for truncation: at 3 bytes/s, waking after 333333333 ns would still find no byte earned.
        const uint64_t needed = sentBytes + wantBytes - startBytes - burstBytes;
        return startNs +
               static_cast<uint64_t>(static_cast<double>(needed) * kNsPerSecond /
                                     static_cast<double>(pacing.bytesPerSecond)) +
               1;
    }
    // The smallest amount worth waking up for: about 20 ms of data.
    uint64_t stepBytes() const { return std::max<uint64_t>(1, pacing.bytesPerSecond / 50); }
    // Forgets the time that has passed, so a stall is not paid back afterwards: at 1000 bytes/s, a
    // 5 s stall would otherwise release 5000 bytes at once. The burst is not granted a second
    // time.
    void restart(uint64_t sentBytes) {
        startNs = monotonicNs();
        startBytes = sentBytes;
        burstBytes = 0;
    }

private:
    const Pacing& pacing;
    uint64_t startNs;
    uint64_t startBytes = 0;
    uint64_t burstBytes;
};

// Meant for results other than kOk: a stop of the server is kept apart, and the remaining failures
// count as the client having gone.
ResponseEnd endFor(ServerConnection::Io io) {
    return io == ServerConnection::Io::kStopped ? ResponseEnd::kStopped : ResponseEnd::kClientGone;
}

// Appends `count` body bytes from `offset` on, with a metadata block after every `interval` of
// them (`bodyPosition` is the count of body bytes sent before these); `blocks` counts the blocks.
void appendWithTitles(std::string& out, const BodyBytes& body, uint64_t offset, uint64_t bodyPosition,
                      uint64_t count, const InStreamTitles& titles, uint64_t& blocks) {
    const uint64_t interval = std::max<uint32_t>(titles.interval, 1);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(count - done, interval - (bodyPosition + done) % interval);
        body.append(out, offset + done, static_cast<size_t>(n));
        done += n;
        if ((bodyPosition + done) % interval != 0)
            continue;
        if (titles.maxTitles != 0 && blocks >= titles.maxTitles) {
            out += '\0';
            continue;
        }
        std::string text = "StreamTitle='" + titles.prefix + std::to_string(++blocks) + "';";
        text.resize(std::min<size_t>((text.size() + 15) / 16 * 16, 255 * 16), '\0');
        out += static_cast<char>(text.size() / 16);
        out += text;
    }
}

char hexDigit(unsigned v) {
    return "0123456789abcdef"[v & 0xf];
}

std::string hex(uint64_t v) {
    std::string out;
    // Digits come out lowest first and are put in front, so 16384 gives "4000". The test at the
    // end of the loop lets zero still produce "0".
    do {
        out.insert(out.begin(), hexDigit(static_cast<unsigned>(v & 0xf)));
        v >>= 4;
    } while (v != 0);
    return out;
}

} // namespace

ResponseOutcome sendResponse(ServerConnection& connection, const Resource& resource,
                             const RecordedRequest& request, bool isFirstRequest, std::string_view baseUrl,
                             const ResponseProgress& progress) {
    const auto applies = [isFirstRequest](FaultRepeat repeat) {
        return repeat == FaultRepeat::kEveryRequest || isFirstRequest;
    };
    // A server that is away closes at once; a stall of the whole server holds the request until
    // it has ended.
    if (resource.awayUntilNs->load() > monotonicNs()) {
        return {ResponseEnd::kDropped};
    }
    for (uint64_t until; (until = resource.stuckUntilNs->load()) > monotonicNs();) {
        if (!connection.sleepUntil(until)) {
            return {ResponseEnd::kStopped};
        }
    }
    if (resource.beforeHeader && applies(resource.beforeHeader->repeat)) {
        const uint64_t until = monotonicNs() + uint64_t{resource.beforeHeader->delayMs} * 1000000;
        if (!connection.sleepUntil(until)) {
            return {ResponseEnd::kStopped};
        }
        if (resource.beforeHeader->closeWithoutResponse) {
            return {ResponseEnd::kDropped};
        }
    }

    const BodyBytes bodyBytes(resource);
    const bool endless = bodyBytes.isEndless();
    const uint64_t total = bodyBytes.finiteLength();

    int status = resource.status;
    std::string reason = resource.reason;
    uint64_t start = 0;
    uint64_t length = total;
    std::optional<std::string> contentRange;

    const bool advertiseRanges = resource.ranges != RangeHandling::kNotAdvertised && status == 200;
    if (resource.broadcast && endless && resource.pacing.bytesPerSecond > 0) {
        // Join the broadcast where it has got to, its burst back.
        const uint64_t reached = static_cast<uint64_t>(
            static_cast<double>(resource.pacing.bytesPerSecond) *
            static_cast<double>(monotonicNs() - resource.broadcastStartNs) / kNsPerSecond);
        start = reached > resource.pacing.burstBytes ? reached - resource.pacing.burstBytes : 0;
    }
    if (resource.ranges == RangeHandling::kHonoured && status == 200 && !endless) {
        const auto rangeHeader = request.header("Range");
        const auto range = http::evaluateRange(rangeHeader, static_cast<int64_t>(total));
        if (range.kind == http::ByteRangeRequest::Kind::Unsatisfiable) {
            status = 416;
            reason.clear();
            length = 0;
            contentRange = http::unsatisfiedContentRange(static_cast<int64_t>(total));
        } else if (range.kind == http::ByteRangeRequest::Kind::Partial) {
            status = 206;
            reason.clear();
            start = static_cast<uint64_t>(range.first);
            length = static_cast<uint64_t>(range.lengthBytes());
            contentRange = http::contentRange(range, static_cast<int64_t>(total));
        }
    }
    const bool hasBody = !http::statusForbidsBody(status) && status != 416;
    const bool sendsBody = hasBody && request.method != "HEAD";
    const bool chunked = resource.framing == BodyFraming::kChunked && hasBody;
    const bool withLength =
        (resource.framing == BodyFraming::kContentLength && !endless && hasBody) || status == 416;

    // The header, written exactly as configured.
    const bool isIcy = resource.statusLine != StatusLineKind::kHttp11;
    const std::string_view eol = resource.statusLine == StatusLineKind::kIcyLf ? "\n" : "\r\n";
    const std::string& sep = resource.headerSeparator;
    std::string head = isIcy ? "ICY " + std::to_string(status) + " " +
                                   (reason.empty() ? std::string(http::reasonPhrase(status)) : reason)
                             : http::statusLine(status, reason);
    head += eol;
    const auto line = [&](std::string_view name, std::string_view value) {
        head.append(name).append(sep).append(value).append(eol);
    };
    if (!resource.contentType.empty() && status != 416) {
        line(isIcy ? "content-type" : "Content-Type", resource.contentType);
    }
    if (!resource.icyName.empty()) {
        line("icy-name", resource.icyName);
    }
    if (advertiseRanges) {
        line("Accept-Ranges", "bytes");
    }
    if (contentRange) {
        line("Content-Range", *contentRange);
    }
    if (withLength) {
        line("Content-Length", std::to_string(length));
    }
    if (chunked) {
        line("Transfer-Encoding", "chunked");
    }
    if (resource.titles) {
        line("icy-metaint", std::to_string(std::max<uint32_t>(resource.titles->interval, 1)));
    }
    for (const auto& [name, value] : resource.headers) {
        const bool relativeLocation = name == "Location" && !value.empty() && value.front() == '/';
        line(name, relativeLocation ? std::string(baseUrl) + value : value);
    }
    if (!isIcy) {
        line("Connection", "close");
    }
    head += eol;

    if (const auto io = connection.sendAll(head); io != ServerConnection::Io::kOk) {
        return {endFor(io)};
    }
    progress.statusSent(status);
    if (!sendsBody) {
        return {};
    }

    // The body, piece by piece, stopping at the fault points and keeping to the pace.
    const bool dropApplies = resource.drop && applies(resource.drop->repeat);
    const bool stallApplies = resource.stall && applies(resource.stall->repeat);
    const uint64_t dropAt = dropApplies ? resource.drop->afterBodyBytes : kEndless;
    bool stallPending = stallApplies;
    Pacer pacer(resource.pacing);
    uint64_t sent = 0;
    uint64_t blocks = 0;
    uint64_t chunkLeft = 0;
    std::string piece;
    while (sent < length) {
        if (stallPending && sent == resource.stall->atBodyByte) {
            stallPending = false;
            const uint64_t until = monotonicNs() + uint64_t{resource.stall->durationMs} * 1000000;
            if (resource.stall->holdsOtherRequests) {
                resource.stuckUntilNs->store(until);
            }
            if (!connection.sleepUntil(until)) {
                return {ResponseEnd::kStopped};
            }
            if (resource.stall->end == StallEnd::kClose) {
                return {ResponseEnd::kDropped};
            }
            pacer.restart(sent);
        }
        if (sent == dropAt) {
            if (resource.drop->outageMs > 0) {
                resource.awayUntilNs->store(monotonicNs() + uint64_t{resource.drop->outageMs} * 1000000);
            }
            return {ResponseEnd::kDropped, resource.drop->reset};
        }
        uint64_t want = std::min<uint64_t>(length - sent, kMaxPieceBytes);
        if (stallPending && resource.stall->atBodyByte > sent) {
            want = std::min(want, resource.stall->atBodyByte - sent);
        }
        if (dropAt > sent) {
            want = std::min(want, dropAt - sent);
        }
        if (chunked) {
            want = std::min<uint64_t>(want,
                                      chunkLeft > 0 ? chunkLeft : std::max<uint32_t>(resource.chunkBytes, 1));
        }
        if (const uint64_t allowed = pacer.allowance(sent); allowed < want) {
            const uint64_t step = std::min(want, pacer.stepBytes());
            if (allowed < step) {
                if (!connection.sleepUntil(pacer.deadlineFor(sent, step))) {
                    return {ResponseEnd::kStopped};
                }
                continue;
            }
            want = allowed;
        }

        piece.clear();
        if (chunked && chunkLeft == 0) {
            const uint64_t rest = length - sent;
            chunkLeft = std::min<uint64_t>(rest, std::max<uint32_t>(resource.chunkBytes, 1));
            piece += hex(chunkLeft) + "\r\n";
        }
        if (resource.titles) {
            appendWithTitles(piece, bodyBytes, start + sent, sent, want, *resource.titles, blocks);
        } else {
            bodyBytes.append(piece, start + sent, static_cast<size_t>(want));
        }
        if (chunked) {
            chunkLeft -= want;
            if (chunkLeft == 0) {
                piece += "\r\n";
            }
        }
        if (const auto io = connection.sendAll(piece); io != ServerConnection::Io::kOk) {
            return {endFor(io)};
        }
        sent += want;
        progress.bodyBytesSent(sent);
    }
    if (chunked) {
        if (const auto io = connection.sendAll("0\r\n\r\n"); io != ServerConnection::Io::kOk) {
            return {endFor(io)};
        }
    }
    return {};
}

} // namespace ondabar::test::detail
