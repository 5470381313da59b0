#include "tests/support/HttpFaultServer.h"

#include "platform/Clock.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace ondabar::test {
namespace {

using namespace std::chrono_literals;

// The setters return a reference to the object, so a chain can start from a temporary. Store the
// result by value, as the tests do with `const auto`; a reference bound to the chain would dangle
// once the statement ends.
struct TransferOptions {
    std::vector<std::string> headers;
    bool followRedirects = false;
    bool allowHttp09 = false;  // lets curl hand over an ICY response whole, header included
    // 0 means no limit. With allowHttp09 the ICY header counts towards this figure, because curl
    // delivers it as body.
    size_t stopAfterBytes = 0; // abort the transfer once this much body has arrived
    // Empty leaves curl's default trust store in place; peer verification stays on either way.
    std::string caPem;
    // Limits the whole transfer, so an endless or stalled body fails the test after 30 s instead
    // of hanging it.
    long timeoutMs = 30000;

    TransferOptions& header(std::string line) {
        headers.push_back(std::move(line));
        return *this;
    }
    TransferOptions& http09() {
        allowHttp09 = true;
        return *this;
    }
    TransferOptions& following() {
        followRedirects = true;
        return *this;
    }
    TransferOptions& stopAfter(size_t bytes) {
        stopAfterBytes = bytes;
        return *this;
    }
    TransferOptions& trusting(std::string pem) {
        caPem = std::move(pem);
        return *this;
    }
};

struct Transfer {
    CURLcode code = CURLE_OK;
    long status = 0;
    long redirects = 0;
    // Raw header lines with their line ends. When redirects are followed, the headers of every
    // response in the chain are appended here.
    std::string headers;
    std::string body;
    double seconds = 0;
    // One entry per body callback. The byte count is cumulative, so it never decreases and can be
    // searched for the moment an offset was reached.
    std::vector<std::pair<size_t, double>> arrivals; // (body bytes so far, seconds since start)
};

// Borrows both pointers from fetch(), whose locals and arguments outlive the blocking
// curl_easy_perform call.
struct Receiver {
    Transfer* transfer;
    const TransferOptions* options;
    uint64_t startNs;
};

// Body callback for curl. Returning fewer bytes than were offered makes curl abort with
// CURLE_WRITE_ERROR, which is how stopAfterBytes ends an endless stream.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Receiver*>(user);
    r->transfer->body.append(data, size * count);
    r->transfer->arrivals.emplace_back(r->transfer->body.size(), (monotonicNs() - r->startNs) / 1e9);
    // The check comes after the append, so the body may overshoot the limit by part of a piece;
    // tests must compare with "at least", not "equal".
    if (r->options->stopAfterBytes != 0 && r->transfer->body.size() >= r->options->stopAfterBytes) {
        return 0;
    }
    return size * count;
}

// Keeps each line exactly as received, line end included, because hasHeaderLine() searches for the
// CR LF.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->headers.append(data, size * count);
    return size * count;
}

// Performs one blocking transfer on a fresh handle, so no connection or setting carries over
// between calls. That gives each direct fetch its own connection on the server. Failures are
// reported through Transfer::code, not by a test assertion.
Transfer fetch(const std::string& url, const TransferOptions& options = {}) {
    Transfer t;
    // The clock starts before the handle is created, so `seconds` and the arrival times include
    // set-up and connecting.
    Receiver receiver{&t, &options, monotonicNs()};
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // curl_slist_append copies the string, but curl only borrows the list itself, so it must live
    // until the transfer is over. With no headers the list stays null, which adds nothing to the
    // request.
    for (const std::string& h : options.headers) {
        list = curl_slist_append(list, h.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // curl_easy_setopt is variadic and reads a long here, so the constants need their L suffix.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, options.allowHttp09 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    // Keeps curl from using signals for timeouts; fetch() also runs on std::async threads, where
    // signals would be a process-wide side effect.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The const_cast only satisfies the blob's void pointer. CURL_BLOB_COPY makes curl take its
    // own copy of the certificate.
    curl_blob ca{const_cast<char*>(options.caPem.data()), options.caPem.size(), CURL_BLOB_COPY};
    if (!options.caPem.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    }
    t.code = curl_easy_perform(curl);
    t.seconds = (monotonicNs() - receiver.startNs) / 1e9;
    // The results belong to the handle, so they are read before the cleanup. The status stays 0
    // when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &t.redirects);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return t;
}

// Sends `request` as it stands on a plain socket and answers every byte until the server closes.
std::string rawExchange(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// Including the CR LF makes the value match to its end: "Content-Length: 10" is not found in
// "Content-Length: 1000". The status line can be checked the same way.
bool hasHeaderLine(const Transfer& t, const std::string& line) {
    return t.headers.find(line + "\r\n") != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so every test has its own server with connection
// numbers starting at 1 and no records from earlier tests.
class FaultServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so no test runs against a server that is not
    // listening.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    HttpFaultServer server;
};

// --- ranges ---------------------------------------------------------------------------------

struct RangeCase {
    RangeHandling ranges;
    const char* rangeHeader; // empty: none sent
    long status;
    const char* contentRange; // empty: no such header expected
    // firstByte and lengthBytes name the window of the 1000-byte pattern expected as the body; a
    // length of 0 stands for the empty 416 body.
    uint64_t firstByte;
    uint64_t lengthBytes;
    bool advertises;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RangeCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << "Range \"" << c.rangeHeader << "\"";
}

class RangeAnswers : public FaultServerTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeAnswers, AnswerAsConfigured) {
    const RangeCase& c = GetParam();
    auto resource = Resource::pattern(1000);
    resource.ranges = c.ranges;
    server.add("/song.mp3", resource);
    TransferOptions options;
    // Compares the first character because rangeHeader is a C string; comparing the pointer would
    // not tell whether it is empty.
    if (*c.rangeHeader != '\0') {
        options.headers.push_back(std::string("Range: ") + c.rangeHeader);
    }
    const Transfer t = fetch(server.url("/song.mp3"), options);
    EXPECT_EQ(t.code, CURLE_OK);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.body, patternBytes(c.firstByte, c.lengthBytes));
    // Holds for the 416 cases too, which must announce a length of 0 explicitly.
    EXPECT_TRUE(hasHeaderLine(t, "Content-Length: " + std::to_string(c.lengthBytes))) << t.headers;
    EXPECT_EQ(hasHeaderLine(t, "Accept-Ranges: bytes"), c.advertises) << t.headers;
    if (*c.contentRange != '\0') {
        EXPECT_TRUE(hasHeaderLine(t, std::string("Content-Range: ") + c.contentRange)) << t.headers;
    } else {
        EXPECT_EQ(t.headers.find("Content-Range"), std::string::npos) << t.headers;
    }
    ASSERT_TRUE(server.waitForResponsesToEnd(10s));
    const auto recorded = server.requestsFor("/song.mp3");
    ASSERT_EQ(recorded.size(), 1u);
    // An absent header becomes "", the same value the table uses for "none sent". The lower-case
    // name also exercises the case-insensitive lookup.
    EXPECT_EQ(recorded[0].header("range").value_or(""), c.rangeHeader);
    EXPECT_EQ(recorded[0].end, ResponseEnd::kComplete);
}

constexpr auto kHonoured = RangeHandling::kHonoured;
// The resource has 1000 bytes, so its last offset is 999. "990-5000" is clamped to 990-999, which
// is 10 bytes; "-100" means the last 100, starting at 900; "999-" is the final valid start and
// "1000-" the first that gives 416. "x-" does not parse and is answered as if no range had been
// sent.
INSTANTIATE_TEST_SUITE_P(
    FaultServer, RangeAnswers,
    ::testing::Values(RangeCase{kHonoured, "", 200, "", 0, 1000, true},
                      RangeCase{kHonoured, "bytes=500-", 206, "bytes 500-999/1000", 500, 500, true},
                      RangeCase{kHonoured, "bytes=10-19", 206, "bytes 10-19/1000", 10, 10, true},
                      RangeCase{kHonoured, "bytes=990-5000", 206, "bytes 990-999/1000", 990, 10, true},
                      RangeCase{kHonoured, "bytes=-100", 206, "bytes 900-999/1000", 900, 100, true},
                      RangeCase{kHonoured, "bytes=999-", 206, "bytes 999-999/1000", 999, 1, true},
                      RangeCase{kHonoured, "bytes=1000-", 416, "bytes */1000", 0, 0, true},
                      RangeCase{kHonoured, "bytes=5000-", 416, "bytes */1000", 0, 0, true},
                      RangeCase{kHonoured, "bytes=x-", 200, "", 0, 1000, true},
                      RangeCase{RangeHandling::kNotAdvertised, "bytes=500-", 200, "", 0, 1000, false},
                      RangeCase{RangeHandling::kAdvertisedIgnored, "bytes=500-", 200, "", 0, 1000, true}));

TEST_F(FaultServerTest, RecordsWhatTheClientSent) {
    // Registered without a query, the resource must still answer "/s?x=1", while the record keeps
    // the query. Only request fields are checked, so there is no wait for the responses to end.
    server.add("/s", Resource::file("abc"));
    const Transfer t = fetch(
        server.url("/s?x=1"),
        TransferOptions().header("Accept: */*").header("Ice-MetaData: 0").header("User-Agent: Probe/1.0"));
    EXPECT_EQ(t.body, "abc");
    EXPECT_EQ(fetch(server.url("/s")).body, "abc");
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "GET");
    EXPECT_EQ(recorded[0].target, "/s?x=1");
    EXPECT_EQ(recorded[0].version, "HTTP/1.1");
    EXPECT_EQ(recorded[0].header("ice-metadata"), "0");
    EXPECT_EQ(recorded[0].header("Accept"), "*/*");
    EXPECT_EQ(recorded[0].header("User-Agent"), "Probe/1.0");
    EXPECT_EQ(recorded[0].header("Range"), std::nullopt);
    EXPECT_EQ(recorded[0].connectionNumber, 1u);
    EXPECT_EQ(recorded[1].connectionNumber, 2u);
    EXPECT_EQ(server.connectionCount(), 2u);
    // Looks up by path, so the request with the query and the one without are both counted.
    EXPECT_EQ(server.requestsFor("/s").size(), 2u);
}

// --- drops and stalls -----------------------------------------------------------------------

TEST_F(FaultServerTest, DropOnceCutsOnlyTheFirstRequestAtExactlyNBytes) {
    auto resource = Resource::pattern(10000);
    resource.drop = DropFault{1234};
    server.add("/d", resource);
    const Transfer first = fetch(server.url("/d"));
    // The header promised 10000 bytes and the connection closed after 1234, which curl reports as
    // a partial file.
    EXPECT_EQ(first.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(first.body, patternBytes(0, 1234));
    const Transfer second = fetch(server.url("/d"));
    EXPECT_EQ(second.code, CURLE_OK);
    EXPECT_EQ(second.body, patternBytes(0, 10000));
    ASSERT_TRUE(server.waitForResponsesToEnd(10s));
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].end, ResponseEnd::kDropped);
    EXPECT_EQ(recorded[0].bodyBytesSent, 1234u);
    EXPECT_EQ(recorded[1].end, ResponseEnd::kComplete);
}

TEST_F(FaultServerTest, DropOnEveryRequestCountsFromEachResponseStart) {
    auto resource = Resource::pattern(10000);
    resource.drop = DropFault{3000, FaultRepeat::kEveryRequest};
    server.add("/d", resource);
    EXPECT_EQ(fetch(server.url("/d")).body, patternBytes(0, 3000));
    // The drop counts bytes of this response, not offsets in the resource: starting at 3000, the
    // client gets 3000 to 5999 before the cut.
    const Transfer resumed = fetch(server.url("/d"), TransferOptions().header("Range: bytes=3000-"));
    EXPECT_EQ(resumed.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, patternBytes(3000, 3000));
    // A body that ends before the drop point is unaffected.
    const Transfer tail = fetch(server.url("/d"), TransferOptions().header("Range: bytes=9000-"));
    EXPECT_EQ(tail.code, CURLE_OK);
    EXPECT_EQ(tail.body, patternBytes(9000, 1000));
}

TEST_F(FaultServerTest, DropWorksInsideChunksAndWithReset) {
    auto chunked = Resource::pattern(5000);
    chunked.framing = BodyFraming::kChunked;
    chunked.chunkBytes = 1000;
    // With 1000-byte chunks, byte 2500 lies in the middle of the third one. The client must still
    // get the 500 bytes of that unfinished chunk.
    chunked.drop = DropFault{2500};
    server.add("/c", chunked);
    const Transfer cut = fetch(server.url("/c"));
    EXPECT_NE(cut.code, CURLE_OK);
    EXPECT_EQ(cut.body, patternBytes(0, 2500));

    auto reset = Resource::pattern(5000);
    // An abortive close can discard bytes still in the socket buffer, so the drop is set at 0,
    // where an empty body is the one exact expectation.
    reset.drop = DropFault{0, FaultRepeat::kEveryRequest, true};
    server.add("/r", reset);
    const Transfer aborted = fetch(server.url("/r"));
    EXPECT_NE(aborted.code, CURLE_OK);
    EXPECT_TRUE(aborted.body.empty());
}

TEST_F(FaultServerTest, StallPausesTheFirstRequestThenContinues) {
    auto resource = Resource::pattern(2000);
    // No repeat is given, so the default limits the 800 ms pause to the first request; the second
    // fetch below depends on that.
    resource.stall = StallFault{700, 800};
    server.add("/s", resource);
    const Transfer stalled = fetch(server.url("/s"));
    EXPECT_EQ(stalled.code, CURLE_OK);
    EXPECT_EQ(stalled.body, patternBytes(0, 2000));
    EXPECT_GE(stalled.seconds, 0.75);
    // The bytes before the stall point arrive before the pause.
    ASSERT_FALSE(stalled.arrivals.empty());
    // Bytes up to the stall point must arrive over 0.5 s before the end. A server that held them
    // back until after the 0.8 s pause would deliver them just before the end and fail here.
    for (const auto& [bytes, seconds] : stalled.arrivals) {
        if (bytes <= 700) {
            EXPECT_LT(seconds, stalled.seconds - 0.5);
        }
    }
    const Transfer again = fetch(server.url("/s"));
    EXPECT_EQ(again.body, patternBytes(0, 2000));
    EXPECT_LT(again.seconds, stalled.seconds);
}

TEST_F(FaultServerTest, StallThenCloseOnEveryRequest) {
    auto resource = Resource::pattern(2000);
    resource.stall = StallFault{100, 300, FaultRepeat::kEveryRequest, StallEnd::kClose};
    server.add("/s", resource);
    // Two rounds show that the fault repeats; a first-request fault would let the second transfer
    // complete with 2000 bytes.
    for (int i = 0; i < 2; ++i) {
        const Transfer t = fetch(server.url("/s"));
        EXPECT_EQ(t.code, CURLE_PARTIAL_FILE);
        EXPECT_EQ(t.body, patternBytes(0, 100));
        EXPECT_GE(t.seconds, 0.25);
    }
    ASSERT_TRUE(server.waitForResponsesToEnd(10s));
    EXPECT_EQ(server.requests().back().end, ResponseEnd::kDropped);
}

TEST_F(FaultServerTest, HeaderDelayThenAnswerOrSilentClose) {
    auto slow = Resource::file("late");
    slow.beforeHeader = HeaderFault{400};
    server.add("/slow", slow);
    auto silent = Resource::file("never");
    silent.beforeHeader = HeaderFault{200, FaultRepeat::kEveryRequest, true};
    server.add("/silent", silent);

    const Transfer late = fetch(server.url("/slow"));
    EXPECT_EQ(late.body, "late");
    EXPECT_GE(late.seconds, 0.35);
    const Transfer nothing = fetch(server.url("/silent"));
    // The connection closed without a single response byte, which curl distinguishes from a
    // truncated reply.
    EXPECT_EQ(nothing.code, CURLE_GOT_NOTHING);
    EXPECT_GE(nothing.seconds, 0.15);
    ASSERT_TRUE(server.waitForResponsesToEnd(10s));
    // "/silent" was fetched last, so its record is at the back. Its status stays 0 because no
    // header was sent, and the silent close is recorded as a drop.
    EXPECT_EQ(server.requests().back().status, 0);
    EXPECT_EQ(server.requests().back().end, ResponseEnd::kDropped);
}

// --- ICY, framing, redirects, statuses --------------------------------------------------------

TEST_F(FaultServerTest, IcyStatusLineBytesAreExact) {
    server.add("/crlf", Resource::icy(StatusLineKind::kIcyCrlf, "Test FM", "audio/aacp", "AUDIO"));
    server.add("/lf", Resource::icy(StatusLineKind::kIcyLf, "Test FM", "audio/aacp", "AUDIO"));
    // curl treats the reply as HTTP/0.9, which has no header, so the whole response lands in
    // `body` and one comparison covers every byte on the wire.
    const auto http09 = TransferOptions().http09();
    EXPECT_EQ(fetch(server.url("/crlf"), http09).body,
              "ICY 200 OK\r\ncontent-type:audio/aacp\r\nicy-name:Test FM\r\n\r\nAUDIO");
    EXPECT_EQ(fetch(server.url("/lf"), http09).body,
              "ICY 200 OK\ncontent-type:audio/aacp\nicy-name:Test FM\n\nAUDIO");
}

TEST_F(FaultServerTest, InStreamTitlesComeAfterEveryIntervalEachOneNew) {
    auto titled = Resource::icy(StatusLineKind::kIcyCrlf, "Live", "audio/mpeg", "abcdefg");
    titled.titles = InStreamTitles{3, "T"};
    server.add("/titled", titled);
    const auto blockOf = [](int n) {
        std::string text = "StreamTitle='T" + std::to_string(n) + "';";
        text.resize((text.size() + 15) / 16 * 16, '\0');
        return static_cast<char>(text.size() / 16) + text;
    };
    EXPECT_EQ(fetch(server.url("/titled"), TransferOptions().http09()).body,
              "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-name:Live\r\nicy-metaint:3\r\n\r\n"
              "abc" +
                  blockOf(1) + "def" + blockOf(2) + "g");
    ASSERT_TRUE(server.waitForResponsesToEnd(10s));
    EXPECT_EQ(server.requests().back().bodyBytesSent, 7u) << "the body's own bytes";
}

TEST_F(FaultServerTest, LiveIcyBodiesAreEndlessAndContinuous) {
    // These 54 bytes come first in `body` and must be skipped before the audio is compared.
    const std::string head = "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-name:Live\r\n\r\n";
    server.add("/live", Resource::icy(StatusLineKind::kIcyCrlf, "Live", "audio/mpeg"));
    auto loop = Resource::icy(StatusLineKind::kIcyCrlf, "Live", "audio/mpeg", "0123456789");
    loop.source = BodySource::kLoopForever;
    server.add("/loop", loop);
    constexpr size_t kWanted = 300000;
    const auto options = TransferOptions().http09().stopAfter(kWanted);

    const Transfer live = fetch(server.url("/live"), options);
    // onBody returned 0 once the limit was reached, so a write error is the expected result.
    EXPECT_EQ(live.code, CURLE_WRITE_ERROR); // ended by the reader, not the server
    ASSERT_GE(live.body.size(), kWanted);
    EXPECT_EQ(live.body.substr(0, head.size()), head);
    EXPECT_EQ(live.body.substr(head.size()), patternBytes(0, live.body.size() - head.size()));

    const Transfer looped = fetch(server.url("/loop"), options);
    ASSERT_GE(looped.body.size(), kWanted);
    for (size_t i = head.size(); i < looped.body.size(); ++i) {
        // The digit follows from the distance to the end of the header: index 54 is '0' and index
        // 67 is '3'. ASSERT stops at the first mismatch instead of reporting hundreds of
        // thousands.
        ASSERT_EQ(looped.body[i], static_cast<char>('0' + (i - head.size()) % 10)) << i;
    }
    // The server thread notices the closed connection in its own time, so the test waits for the
    // record instead of reading it at once.
    EXPECT_TRUE(server.waitUntil(
        [](const auto& r) { return r.size() == 2 && r[0].end == ResponseEnd::kClientGone; }, 10s));
}

TEST_F(FaultServerTest, ChunkedAndCloseDelimitedBodies) {
    auto chunked = Resource::pattern(10000);
    chunked.framing = BodyFraming::kChunked;
    // 777 does not divide 10000: twelve full chunks carry 9324 bytes and a short one the remaining
    // 676, so the tail case is covered.
    chunked.chunkBytes = 777;
    server.add("/chunked", chunked);
    auto closing = Resource::pattern(10000);
    closing.framing = BodyFraming::kCloseDelimited;
    server.add("/closing", closing);

    const Transfer c = fetch(server.url("/chunked"));
    EXPECT_EQ(c.code, CURLE_OK);
    EXPECT_EQ(c.body, patternBytes(0, 10000));
    EXPECT_TRUE(hasHeaderLine(c, "Transfer-Encoding: chunked"));
    EXPECT_EQ(c.headers.find("Content-Length"), std::string::npos);

    const Transfer d = fetch(server.url("/closing"));
    // With neither a length nor chunking, the close is the regular end of the body, so curl
    // reports success.
    EXPECT_EQ(d.code, CURLE_OK);
    EXPECT_EQ(d.body, patternBytes(0, 10000));
    EXPECT_EQ(d.headers.find("Content-Length"), std::string::npos);
}

TEST_F(FaultServerTest, WireBytesOfChunksAndBadRequests) {
    auto chunked = Resource::file("abcdefghij", "");
    chunked.framing = BodyFraming::kChunked;
    chunked.chunkBytes = 4;
    server.add("/c", chunked);
    auto cut = chunked;
    cut.drop = DropFault{6};
    server.add("/cut", cut);
    const std::string head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n";
    // LF-only request lines are understood as well.
    EXPECT_EQ(rawExchange(server.port(), "GET /c HTTP/1.1\nHost: x\n\n"),
              head + "4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n");
    EXPECT_EQ(rawExchange(server.port(), "GET /cut HTTP/1.1\r\n\r\n"), head + "4\r\nabcd\r\n4\r\nef");
    EXPECT_EQ(rawExchange(server.port(), "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    ASSERT_TRUE(server.waitForResponsesToEnd(10s));
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].header("host"), "x");
    EXPECT_EQ(recorded[1].bodyBytesSent, 6u);
    EXPECT_EQ(recorded[2].end, ResponseEnd::kBadRequest);
}

TEST_F(FaultServerTest, RedirectsSingleAndChained) {
    server.add("/song", Resource::file("music"));
    server.add("/moved", Resource::redirect("/song"));
    server.addRedirectChain({"/a", "/b", "/c"}, "/song");

    // Without following() curl returns the redirect itself, which lets the test look at its
    // Location line.
    const Transfer one = fetch(server.url("/moved"));
    EXPECT_EQ(one.status, 302);
    EXPECT_TRUE(hasHeaderLine(one, "Location: " + server.url("/song"))) << one.headers;

    const Transfer chain = fetch(server.url("/a"), TransferOptions().following());
    EXPECT_EQ(chain.code, CURLE_OK);
    EXPECT_EQ(chain.status, 200);
    // "/a", "/b" and "/c" each redirect once, the last of them to "/song".
    EXPECT_EQ(chain.redirects, 3);
    EXPECT_EQ(chain.body, "music");
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) {
        targets.push_back(r.target);
    }
    // "/song" appears once because the fetch of "/moved" stopped at the redirect. Each hop is
    // recorded as a request of its own.
    EXPECT_EQ(targets, (std::vector<std::string>{"/moved", "/a", "/b", "/c", "/song"}));
}

struct StatusCase {
    // Where the resource is registered; the test always fetches "/x". Any other path here
    // therefore tests the answer for an unregistered path.
    const char* path;
    Resource resource;
    long status;
    const char* body;
    const char* headerLine; // expected in the header
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.path << " " << c.status;
}

class StatusAnswers : public FaultServerTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusAnswers, AnswerAsConfigured) {
    const StatusCase& c = GetParam();
    server.add(c.path, c.resource);
    const Transfer t = fetch(server.url("/x"));
    EXPECT_EQ(t.code, CURLE_OK);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.body, c.body);
    EXPECT_TRUE(hasHeaderLine(t, c.headerLine)) << t.headers;
}

// Takes and returns the resource by value, so a case can be built inline within the table.
Resource withHeader(Resource r, const char* name, const char* value) {
    r.headers.emplace_back(name, value);
    return r;
}

// The 204 case is given a body on purpose and expects none to arrive. "Content-Length: 8" is the
// length of "not here".
INSTANTIATE_TEST_SUITE_P(
    FaultServer, StatusAnswers,
    ::testing::Values(
        StatusCase{"/x", Resource::withStatus(404, "not here"), 404, "not here", "Content-Length: 8"},
        StatusCase{"/unregistered", Resource::file("x"), 404, "not found\n", "HTTP/1.1 404 Not Found"},
        StatusCase{"/x", Resource::file("<html/>", "text/html"), 200, "<html/>", "Content-Type: text/html"},
        StatusCase{"/x", Resource::withStatus(204, "ignored"), 204, "", "HTTP/1.1 204 No Content"},
        StatusCase{"/x", withHeader(Resource::withStatus(500, "oops"), "Retry-After", "3"), 500, "oops",
                   "Retry-After: 3"}));

// --- pacing -----------------------------------------------------------------------------------

TEST_F(FaultServerTest, TrickleKeepsRoughlyToItsRate) {
    auto resource = Resource::pattern(30000);
    // No burst, so all 30000 bytes are paced: at 20000 bytes/s they take 1.5 s. The upper limit is
    // wide to tolerate a busy machine.
    resource.pacing = Pacing{0, 20000};
    server.add("/t", resource);
    const Transfer t = fetch(server.url("/t"));
    EXPECT_EQ(t.body, patternBytes(0, 30000));
    EXPECT_GE(t.seconds, 1.2); // 1.5 s at the set rate
    EXPECT_LT(t.seconds, 6.0);
}

TEST_F(FaultServerTest, BurstArrivesAtOnceThenThePaceHolds) {
    auto resource = Resource::pattern(30000);
    resource.pacing = Pacing{20000, 10000};
    server.add("/b", resource);
    const Transfer t = fetch(server.url("/b"));
    EXPECT_EQ(t.body, patternBytes(0, 30000));
    EXPECT_GE(t.seconds, 0.8); // the 10000 bytes after the burst take 1 s
    double burstSeconds = 0;
    // Finds when the 20000th byte had arrived, which marks the end of the burst.
    for (const auto& [bytes, seconds] : t.arrivals) {
        if (bytes >= 20000) {
            burstSeconds = seconds;
            break;
        }
    }
    // The burst must end within the first third of the transfer. Were everything paced at 10000
    // bytes/s, it would end at 2 s of 3 s and fail.
    EXPECT_LT(burstSeconds * 3, t.seconds);
}

// --- stopping ---------------------------------------------------------------------------------

struct BusyCase {
    const char* name;
    Resource resource;
};
void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

// Does not use FaultServerTest because the test stops the server itself and checks its state
// afterwards.
class StopWhileBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(StopWhileBusy, StopReturnsPromptlyAndEndsTheTransfer) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    server.add("/busy", GetParam().resource);
    auto transfer = std::async(
        std::launch::async, [url = server.url("/busy")] { return fetch(url, TransferOptions().http09()); });
    ASSERT_TRUE(server.waitUntil([](const auto& r) { return !r.empty() && r[0].status != 0; }, 10s));
    std::this_thread::sleep_for(100ms);
    const uint64_t before = monotonicNs();
    server.stop();
    // Generous for a loaded machine, and far below the minute the busiest response would hold.
    EXPECT_LT((monotonicNs() - before) / 1e9, 10.0);
    ASSERT_EQ(transfer.wait_for(20s), std::future_status::ready);
    transfer.get();
    EXPECT_EQ(server.requests().at(0).end, ResponseEnd::kStopped);
    server.stop(); // idempotent
}

// Each of the three cases would run far beyond the 2 s limit by itself: this one pauses for 60 s
// after 10 bytes.
BusyCase stalling() {
    auto r = Resource::pattern(1000);
    r.stall = StallFault{10, 60000};
    return {"stall", r};
}
BusyCase trickling() {
    auto r = Resource::pattern(100000);
    // 100000 bytes at 50 bytes/s would take 2000 s.
    r.pacing = Pacing{0, 50};
    return {"trickle", r};
}
BusyCase liveTrickle() {
    auto r = Resource::icy(StatusLineKind::kIcyLf, "Live", "audio/mpeg");
    // The body is the endless pattern, so this response has no natural end; after the 1000-byte
    // burst it continues at 2000 bytes/s.
    r.pacing = Pacing{1000, 2000};
    return {"live", r};
}

INSTANTIATE_TEST_SUITE_P(FaultServer, StopWhileBusy,
                         ::testing::Values(stalling(), trickling(), liveTrickle()));

TEST(FaultServerLifecycle, StopWithAnIdleClientAndWithoutStart) {
    HttpFaultServer never;
    never.stop();
    EXPECT_EQ(never.port(), 0);

    HttpFaultServer server;
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.port(), 0);
    EXPECT_FALSE(server.start());
    // A client that connects and never sends a request does not hold stop() up: it stays
    // connected until stop() has returned (or gives up after a minute, which fails the test
    // instead of hanging it).
    std::promise<void> stopped;
    auto idle = std::async(std::launch::async, [url = server.url("/"), done = stopped.get_future()] {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        const CURLcode code = curl_easy_perform(curl);
        const bool heldToTheEnd = done.wait_for(60s) == std::future_status::ready;
        curl_easy_cleanup(curl);
        return std::pair(code, heldToTheEnd);
    });
    for (int i = 0; i < 3000 && server.connectionCount() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.connectionCount(), 1u);
    server.stop();
    stopped.set_value();
    const auto [code, heldToTheEnd] = idle.get();
    EXPECT_EQ(code, CURLE_OK);
    EXPECT_TRUE(heldToTheEnd) << "stop() waited for the idle client to leave";
    EXPECT_TRUE(server.requests().empty());
}

// --- TLS --------------------------------------------------------------------------------------

TEST(FaultServerTls, ServesHttpsTrustedThroughItsOwnCertificate) {
    HttpFaultServer server;
    ASSERT_TRUE(server.start(TlsMode::kHttps));
    // The certificate is made by start(), so it can only be read, and passed to trusting(), after
    // that.
    ASSERT_NE(server.certificatePem().find("BEGIN CERTIFICATE"), std::string::npos);
    // rfind with position 0 tests for a prefix without searching the rest of the string.
    EXPECT_EQ(server.baseUrl().rfind("https://127.0.0.1:", 0), 0u);
    auto resource = Resource::pattern(100000);
    resource.drop = DropFault{40000};
    server.add("/secure", resource);

    const auto trusted = TransferOptions().trusting(server.certificatePem());
    const Transfer dropped = fetch(server.url("/secure"), trusted);
    EXPECT_NE(dropped.code, CURLE_OK);
    // The drop counts body bytes before encryption, so the cut is just as exact as over plain
    // HTTP.
    EXPECT_EQ(dropped.body, patternBytes(0, 40000));
    const Transfer whole = fetch(server.url("/secure"), trusted);
    EXPECT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.body, patternBytes(0, 100000));
    // The certificate covers both the address and "localhost", so the same trust anchor must work
    // by name. The first request used up the drop, and the range leaves the last 10 bytes.
    const Transfer byName =
        fetch("https://localhost:" + std::to_string(server.port()) + "/secure",
              TransferOptions().header("Range: bytes=99990-").trusting(server.certificatePem()));
    EXPECT_EQ(byName.code, CURLE_OK);
    EXPECT_EQ(byName.body, patternBytes(99990, 10));

    // Without the certificate as trust anchor the peer does not verify.
    EXPECT_EQ(fetch(server.url("/secure")).code, CURLE_PEER_FAILED_VERIFICATION);
}

} // namespace
} // namespace ondabar::test
