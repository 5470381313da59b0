// How the HTTP source evaluates a response before handing bytes on: status codes, header fields
// as the platform parsed them, and a header searched for at the start of the body.
#include "datasources/RPLHTTPDataSource.h"

#include "platform/Log.h"
#include "platform/audio/AudioTypes.h"
#include "tests/datasources/RecordingDelegate.h"
#include "tests/datasources/ScriptedHttpStream.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

namespace ondabar {
namespace {

using testing::RecordingDelegate;
using testing::ScriptedHttpDataSource;
using testing::ScriptedHttpStream;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The default body is not empty, so that a case about status or fields alone still has bytes
// waiting after the header.
ScriptedHttpStream::Script httpScript(uint32_t status, Fields fields, std::string body = "abcdefgh") {
    ScriptedHttpStream::Script script;
    script.response = HttpResponse{status, std::move(fields)};
    script.body = std::move(body);
    return script;
}

// A response whose status line was not HTTP: no parsed header, everything is body.
ScriptedHttpStream::Script bodyOnlyScript(std::string body) {
    // A default HttpResponse has status 0 and no fields, which is how the source can tell this
    // case from a parsed header.
    ScriptedHttpStream::Script script;
    script.response = HttpResponse{};
    script.body = std::move(body);
    return script;
}

// One source answered by scripts, driven by hand: each `dataEvent` is what the stream's
// has-bytes-available event does.
struct ScriptedSource {
    // The order matters: the scripts are queued and the delegate is set before seekToOffset(0)
    // opens the first stream. No event is handled until the test calls dataEvent().
    explicit ScriptedSource(std::vector<ScriptedHttpStream::Script> scripts) {
        source = std::make_shared<ScriptedHttpDataSource>(std::string("http://radio.invalid/stream"));
        for (auto& script : scripts)
            source->addScript(std::move(script));
        source->setDelegate(&delegate);
        source->seekToOffset(0);
    }
    // The source is shared and holds a plain pointer to the delegate, so it is detached before the
    // delegate goes away with this object.
    ~ScriptedSource() { source->setDelegate(nullptr); }

    void dataEvent() { source->dataAvailable(); }
    std::string read(int32_t size) {
        std::string out(static_cast<size_t>(size), '\0');
        const int32_t n = source->readIntoBuffer(reinterpret_cast<uint8_t*>(out.data()), size);
        // A negative result, which reports a failed read, becomes an empty string just like 0, so
        // resize() does not get a huge size.
        out.resize(static_cast<size_t>(std::max(n, 0)));
        return out;
    }
    std::string readAll() {
        std::string all;
        // Ends at the first empty chunk, so a failed read and the end of the data look alike here.
        // A short chunk does not end it.
        for (std::string chunk = read(64); !chunk.empty(); chunk = read(64))
            all += chunk;
        return all;
    }

    // Declared before the source and therefore destroyed after it.
    RecordingDelegate delegate;
    std::shared_ptr<ScriptedHttpDataSource> source;
};

// One response and what the source must make of it. A length or hint of 0 means that the response
// gave none the source could use.
struct EvaluationCase {
    const char* name;
    uint32_t status;
    Fields fields;
    int64_t expectedLength;
    uint32_t expectedHint;
    bool expectedSupportsSeek;
    std::vector<std::string> expectedEvents;
};

class ResponseEvaluation : public ::testing::TestWithParam<EvaluationCase> {};

// The opening seek hands no response to the source's checks; that takes the single data event. The
// status is kept even when the evaluation ends in an error.
TEST_P(ResponseEvaluation, GivesLengthHintSeekabilityAndEvents) {
    const auto& c = GetParam();
    ScriptedSource s({httpScript(c.status, c.fields)});
    s.dataEvent();
    EXPECT_EQ(s.source->httpStatusCode(), c.status);
    EXPECT_EQ(s.source->length(), c.expectedLength);
    EXPECT_EQ(s.source->audioFileTypeHint(), c.expectedHint);
    EXPECT_EQ(s.source->supportsSeek(), c.expectedSupportsSeek);
    EXPECT_EQ(s.delegate.kinds(), c.expectedEvents);
}

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Names are found in their usual spelling or all in lower case, not in capitals. A 200 takes its
// length from Content-Length and its hint from Content-Type; a 206 takes the length after the
// single slash of Content-Range, so "bytes 500-999/1000" gives 1000, and leaves the type alone.
// The mere presence of Accept-Ranges enables seeking, even with "none". 204 passes as data, 302
// and 404 are errors, and 416 counts as the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ResponseEvaluation,
    ::testing::Values(
        EvaluationCase{"OkWithLengthAndType",
                       200,
                       {{"Content-Length", "1000"}, {"Content-Type", "audio/mpeg"}},
                       1000,
                       audio::kFileTypeMP3,
                       false,
                       {"data"}},
        EvaluationCase{"LowerCaseNames",
                       200,
                       {{"content-length", "1000"}, {"content-type", "audio/aacp"}},
                       1000,
                       audio::kFileTypeADTS,
                       false,
                       {"data"}},
        EvaluationCase{
            "CapitalisedNameIsNotLookedUp", 200, {{"CONTENT-LENGTH", "1000"}}, 0, 0, false, {"data"}},
        EvaluationCase{"AcceptRangesNoneStillSeeks", 200, {{"Accept-Ranges", "none"}}, 0, 0, true, {"data"}},
        EvaluationCase{"LowerCaseAcceptRanges", 200, {{"accept-ranges", "bytes"}}, 0, 0, true, {"data"}},
        EvaluationCase{"UnknownTypeLeavesHint", 200, {{"Content-Type", "text/html"}}, 0, 0, false, {"data"}},
        EvaluationCase{
            "PartialWithTotal", 206, {{"Content-Range", "bytes 500-999/1000"}}, 1000, 0, false, {"data"}},
        EvaluationCase{
            "PartialWithUnknownTotal", 206, {{"Content-Range", "bytes 500-999/*"}}, 0, 0, false, {"data"}},
        EvaluationCase{
            "PartialWithTooManySlashes", 206, {{"content-range", "bytes 0-1/2/3"}}, 0, 0, false, {"data"}},
        EvaluationCase{"PartialIgnoresType",
                       206,
                       {{"Content-Range", "bytes 0-9/10"}, {"Content-Type", "audio/mpeg"}},
                       10,
                       0,
                       false,
                       {"data"}},
        EvaluationCase{"NoContent", 204, {{"Server", "x"}}, 0, 0, false, {"data"}},
        EvaluationCase{"NotFound", 404, {{"Content-Length", "1000"}}, 0, 0, false, {"error"}},
        EvaluationCase{"Redirect", 302, {{"Location", "/x"}}, 0, 0, false, {"error"}},
        EvaluationCase{"RangeNotSatisfiable", 416, {{"Content-Range", "bytes */1000"}}, 0, 0, false, {"eof"}},
        // Lengths from outside are bounded: negative and garbage mean "not known".
        EvaluationCase{"NegativeLength", 200, {{"Content-Length", "-5"}}, 0, 0, false, {"data"}},
        EvaluationCase{"GarbageLength", 200, {{"Content-Length", "abc"}}, 0, 0, false, {"data"}},
        EvaluationCase{
            "LeadingBlanksAndTrailingGarbage", 200, {{"Content-Length", "  42xyz"}}, 42, 0, false, {"data"}},
        EvaluationCase{"HugeLengthSaturates",
                       200,
                       {{"Content-Length", "99999999999999999999999999"}},
                       kInt64Max,
                       0,
                       false,
                       {"data"}},
        EvaluationCase{
            "NegativeTotalRange", 206, {{"Content-Range", "bytes 0-9/-10"}}, 0, 0, false, {"data"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ResponseEvaluation, UnsatisfiableRangeLeavesPositionAtLength) {
    // The first response answers the opening request and the second the seek.
    ScriptedSource s({httpScript(200, {{"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}}),
                      httpScript(416, {{"Content-Range", "bytes */1000"}}, "")});
    // Evaluates the first response. Without it the source knows neither the length nor that ranges
    // are accepted, and the seek would open nothing.
    s.dataEvent();
    s.source->seekToOffset(1500);
    s.dataEvent();
    EXPECT_EQ(s.delegate.kinds(), (std::vector<std::string>{"data", "eof"}));
    // The seek had set the position to 1500. The 416 pulls it back to the known length, 1000.
    EXPECT_EQ(s.source->position(), 1000);
    EXPECT_EQ(s.source->length(), 1000);
}

// A response is evaluated once per request: the first event reports the error, the second is
// passed on as plain data. The error state stays set through both.
TEST(ResponseEvaluation, AfterAFailedStatusLaterDataOfTheRequestPassesWithoutNewEvaluation) {
    ScriptedSource s({httpScript(404, {{"Content-Type", "text/html"}})});
    s.dataEvent();
    s.dataEvent();
    EXPECT_EQ(s.delegate.kinds(), (std::vector<std::string>{"error", "data"}));
    EXPECT_TRUE(s.source->isInErrorState());
}

TEST(ResponseEvaluation, OkToARequestFromAnOffsetKeepsTheKnownLength) {
    ScriptedSource s({httpScript(200, {{"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}}),
                      httpScript(206, {{"Content-Range", "bytes 500-999/1000"}, {"Content-Length", "500"}})});
    s.dataEvent();
    s.source->seekToOffset(500);
    s.dataEvent();
    // The Content-Length of a partial response is the size of the part. Its 500 must not replace
    // the length of the whole resource, 1000.
    EXPECT_EQ(s.source->length(), 1000);
    EXPECT_EQ(s.source->position(), 500);
}

// A server that advertises ranges but answers a ranged request with the whole resource: the
// bytes before the requested offset never reach the reader.
TEST(ResponseEvaluation, OkToARangedRequestSkipsToTheRequestedOffset) {
    const std::string body = "0123456789ABCDEFGHIJ";
    // One script is queued for two opens, so the seek is answered with the whole body and status
    // 200 again.
    ScriptedSource s({httpScript(200, {{"Content-Length", "20"}, {"Accept-Ranges", "bytes"}}, body)});
    s.dataEvent();
    s.source->seekToOffset(7);
    // Makes sure that a range was really asked for; otherwise the test would say nothing about a
    // server ignoring it.
    ASSERT_TRUE(s.source->requests().back().headerField("Range"));
    s.dataEvent();
    // The position is the requested offset as soon as the response is evaluated. The 13 bytes left
    // after the skipped 7 then bring it to 20.
    EXPECT_EQ(s.source->position(), 7);
    EXPECT_EQ(s.readAll(), body.substr(7));
    EXPECT_EQ(s.source->position(), 20);
    EXPECT_EQ(s.source->length(), 20);
}

// A body that may begin with a header of its own. The stream reports no parsed header in these
// cases, so status and hint can come from the body alone.
struct BodyHeaderCase {
    const char* name;
    std::string body;
    uint32_t expectedStatus;
    uint32_t expectedHint;
    std::string expectedBytes; // everything the reader receives, in order
    std::vector<std::string> expectedEvents;
};

class BodyHeader : public ::testing::TestWithParam<BodyHeaderCase> {};

TEST_P(BodyHeader, IsParsedAndOnlyAudioReachesTheReader) {
    const auto& c = GetParam();
    ScriptedSource s({bodyOnlyScript(c.body)});
    s.dataEvent();
    EXPECT_EQ(s.delegate.kinds(), c.expectedEvents);
    EXPECT_EQ(s.source->httpStatusCode(), c.expectedStatus);
    EXPECT_EQ(s.source->audioFileTypeHint(), c.expectedHint);
    // Bytes used up while looking for the header do not count towards the position.
    EXPECT_EQ(s.source->position(), 0);
    EXPECT_EQ(s.readAll(), c.expectedBytes);
    // Four bytes are taken from the stream to see whether a header starts there. If none does,
    // they go to the reader without being counted: the case without a header delivers 8 bytes and
    // ends at 4. Body and expected bytes then begin alike, which is what the comparison tests.
    // Behind a header, "AUDIO" counts in full and ends at 5.
    EXPECT_EQ(s.source->position(), static_cast<int64_t>(c.expectedBytes.size()) -
                                        (c.body.compare(0, 4, c.expectedBytes, 0, 4) == 0 ? 4 : 0));
}

// Both line endings are accepted. A blank after the colon stays in the value, so " audio/aacp"
// matches no type and the hint is 0. A status that is not a number gives 0 and passes; -1 wraps to
// the largest uint32_t and fails. Invalid UTF-8 anywhere in the header discards the status along
// with the fields, yet the header is still removed from the audio. The same goes for a header that
// starts with an HTTP status line.
INSTANTIATE_TEST_SUITE_P(
    Icy, BodyHeader,
    ::testing::Values(
        BodyHeaderCase{"CrLf",
                       "ICY 200 OK\r\ncontent-type:audio/aacp\r\n\r\nAUDIO",
                       200,
                       audio::kFileTypeADTS,
                       "AUDIO",
                       {"data"}},
        BodyHeaderCase{"LfOnly",
                       "ICY 200 OK\ncontent-type:audio/aacp\n\nAUDIO",
                       200,
                       audio::kFileTypeADTS,
                       "AUDIO",
                       {"data"}},
        BodyHeaderCase{"BlankAfterColonIsKept",
                       "ICY 200 OK\r\ncontent-type: audio/aacp\r\n\r\nAUDIO",
                       200,
                       0,
                       "AUDIO",
                       {"data"}},
        BodyHeaderCase{"NonNumericStatus", "ICY abc OK\r\n\r\nAUDIO", 0, 0, "AUDIO", {"data"}},
        BodyHeaderCase{"NegativeStatusFails",
                       "ICY -1 OK\r\n\r\nAUDIO",
                       std::numeric_limits<uint32_t>::max(),
                       0,
                       "AUDIO",
                       {"error"}},
        BodyHeaderCase{"ErrorStatus", "ICY 404 Not Found\r\n\r\n", 404, 0, "", {"error"}},
        BodyHeaderCase{"InvalidUtf8GivesNoFields",
                       "ICY 200 OK\r\ncontent-type:audio/aacp\xff\r\n\r\nAUDIO",
                       0,
                       0,
                       "AUDIO",
                       {"data"}},
        BodyHeaderCase{"HttpStatusLineInBodyIsIgnored",
                       "HTTP/1.0 200 OK\r\ncontent-type:audio/mpeg\r\n\r\nAUDIO",
                       0,
                       0,
                       "AUDIO",
                       {"data"}},
        // Four bytes that start no header are audio, handed on first and in order.
        BodyHeaderCase{
            "NoHeaderFourBytesFirst", "\xff\xfb\x90\x64MORE", 0, 0, "\xff\xfb\x90\x64MORE", {"data"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The four bytes taken to look for a header are kept as a prefix and read first. The position
// counts bytes read from the stream behind them.
TEST(BodyHeader, PrefixBytesAreReadBeforeStreamBytesWithoutMovingThePosition) {
    ScriptedSource s({bodyOnlyScript("WXYZrest")});
    s.dataEvent();
    EXPECT_EQ(s.read(3), "WXY");
    EXPECT_EQ(s.source->position(), 0);
    // There is room for 64 bytes, yet just the last prefix byte comes back: one read doesn't join
    // the prefix with stream bytes. Callers must take a short read as normal.
    EXPECT_EQ(s.read(64), "Z");
    EXPECT_EQ(s.source->position(), 0);
    EXPECT_EQ(s.read(64), "rest");
    // The 4 is the length of "rest"; "WXYZ" is not in it.
    EXPECT_EQ(s.source->position(), 4);
}

TEST(BodyHeader, WaitsForTheRestOfASplitHeader) {
    auto script = bodyOnlyScript("ICY 200 OK\r\ncontent-");
    // The stream neither ends nor fails after its first bytes, so the source has to wait for more.
    script.ending = ScriptedHttpStream::Script::Ending::kNone;
    ScriptedSource s({script});
    s.dataEvent();
    // No event may reach the delegate while the header is incomplete, as the status and type are
    // not known yet.
    EXPECT_TRUE(s.delegate.kinds().empty());
    // The break falls inside a field name. "content-" from the first event has to be kept and
    // joined with "type:audio/mpeg" for the type to be found.
    s.source->lastStream()->feed("type:audio/mpeg\r\n\r\nAU");
    s.dataEvent();
    EXPECT_EQ(s.delegate.kinds(), (std::vector<std::string>{"data"}));
    EXPECT_EQ(s.source->audioFileTypeHint(), audio::kFileTypeMP3);
    EXPECT_EQ(s.read(64), "AU");
}

// A header that never ends is bounded: past the limit its bytes are handed on as audio.
TEST(BodyHeader, UnterminatedHeaderIsBoundedAndPassedOn) {
    std::vector<std::string> logged;
    // The observer may be called from a thread other than the test's, so the list is guarded.
    std::mutex mutex;
    setLogObserver([&](std::string_view line) {
        std::lock_guard lock(mutex);
        logged.emplace_back(line);
    });
    // Starts like a header but has no blank line to end it, and goes more than 100 bytes past the
    // limit.
    const std::string header =
        "ICY 200 OK\r\n" + std::string(RPLHTTPDataSource::kMaxBodyHeaderBytes + 100, 'x');
    ScriptedSource s({bodyOnlyScript(header)});
    s.dataEvent();
    // The observer refers to the two local variables above, so it is removed before they go out of
    // scope.
    setLogObserver({});
    EXPECT_EQ(s.delegate.kinds(), (std::vector<std::string>{"data"}));
    // Once the source gives up on the header, nothing of it is lost: the status line and the
    // filler come out in their original order.
    EXPECT_EQ(s.readAll(), header);
    size_t boundLines = 0;
    // Each comparison adds 0 or 1, so the sum is the number of matching lines. Giving up must be
    // logged once, not for each read.
    for (const auto& line : logged)
        boundLines += line.find("body header not ended") != std::string::npos;
    EXPECT_EQ(boundLines, 1u);
}

TEST(BodyHeader, LaterRequestsOfAnIcySourceHaveTheirHeaderRemovedToo) {
    const std::string icy = "ICY 200 OK\r\ncontent-type:audio/mpeg\r\n\r\n";
    ScriptedSource s({bodyOnlyScript(icy + "first"), bodyOnlyScript(icy + "second")});
    s.dataEvent();
    EXPECT_EQ(s.readAll(), "first");
    // Opens a new request, which is answered by the second script with a header of its own.
    s.source->reconnect();
    s.dataEvent();
    EXPECT_EQ(s.readAll(), "second");
    // The position runs on over the reconnect and leaves the headers out: 5 for "first" plus 6 for
    // "second". Nothing of "second" was skipped, although the position stood at 5 when the request
    // was made.
    EXPECT_EQ(s.source->position(), 11);
}

TEST(IceHeaderParser, NamesAsReceivedLaterLinesReplaceAndColonlessLinesAreSkipped) {
    RPLHTTPDataSource source(std::string("http://radio.invalid/"));
    const std::string text = "ICY 200 OK\r\nicy-name:One\r\nno colon here\r\nicy-name:Two\r\nIcy-Br: 128\r\n"
                             "x:a:b\r\n\r\n";
    // The parser returns the fields and sets the status on the source as a side effect. Names keep
    // their case, the blank before 128 stays, and a line is split at its first colon, so "x:a:b"
    // gives x with the value "a:b".
    const auto fields = source.parseIceHeader(std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(source.httpStatusCode(), 200u);
    EXPECT_EQ(fields,
              (RPLHTTPDataSource::HeaderFields{{"icy-name", "Two"}, {"Icy-Br", " 128"}, {"x", "a:b"}}));
}

TEST(IceHeaderParser, RejectsOverlongAndSurrogateEncodings) {
    // In order: an overlong form, a surrogate, a code point above U+10FFFF, and a three-byte
    // sequence cut off after two bytes. Each follows a well-formed "a:", so an empty result shows
    // that the encoding was the reason.
    for (const std::string& bad : {std::string("a:\xc0\xaf"), std::string("a:\xed\xa0\x80"),
                                   std::string("a:\xf4\x90\x80\x80"), std::string("a:\xe2\x82")}) {
        // A new source for each text, so that nothing is left over from the one before.
        RPLHTTPDataSource source(std::string("http://radio.invalid/"));
        EXPECT_TRUE(source.parseIceHeader(std::vector<uint8_t>(bad.begin(), bad.end())).empty());
    }
    RPLHTTPDataSource source(std::string("http://radio.invalid/"));
    const std::string good = "name:Caf\xc3\xa9 \xf0\x9f\x8e\xb5";
    // Valid two-byte and four-byte sequences pass. The text has neither a status line nor a line
    // break at its end, and its one line still counts as a field.
    EXPECT_EQ(source.parseIceHeader(std::vector<uint8_t>(good.begin(), good.end())).size(), 1u);
}

TEST(MimeTable, MapsEveryListedTypeExactly) {
    const std::pair<const char*, uint32_t> rows[] = {
        {"audio/mp3", audio::kFileTypeMP3},     {"audio/mpg", audio::kFileTypeMP3},
        {"audio/mpeg", audio::kFileTypeMP3},    {"audio/wav", audio::kFileTypeWAVE},
        {"audio/x-wav", audio::kFileTypeWAVE},  {"audio/vnd.wav", audio::kFileTypeWAVE},
        {"audio/aifc", audio::kFileTypeAIFC},   {"audio/aiff", audio::kFileTypeAIFF},
        {"audio/x-m4a", audio::kFileTypeM4A},   {"audio/m4a", audio::kFileTypeM4A},
        {"audio/x-mp4", audio::kFileTypeMPEG4}, {"audio/mp4", audio::kFileTypeMPEG4},
        {"video/mp4", audio::kFileTypeMPEG4},   {"audio/aac", audio::kFileTypeADTS},
        {"audio/aacp", audio::kFileTypeADTS},   {"audio/caf", audio::kFileTypeCAF},
        {"audio/x-caf", audio::kFileTypeCAF},   {"audio/ac3", audio::kFileTypeAC3},
        {"audio/3gp", audio::kFileType3GP},     {"video/3gp", audio::kFileType3GP},
        {"audio/3gpp", audio::kFileType3GP},    {"video/3gpp", audio::kFileType3GP},
        {"audio/3gp2", audio::kFileType3GP2},   {"video/3gp2", audio::kFileType3GP2},
        {"audio/ogg", audio::kFileTypeOgg},     {"application/ogg", audio::kFileTypeOgg},
        {"audio/opus", audio::kFileTypeOgg},    {"audio/flac", audio::kFileTypeFLAC},
        {"audio/x-flac", audio::kFileTypeFLAC},
    };
    // Listed here in full rather than taken from the source's own table, so that a changed or
    // dropped entry there is noticed.
    for (const auto& [mime, code] : rows)
        EXPECT_EQ(RPLHTTPDataSource::audioFileTypeHintFromMimeType(mime), code) << mime;
    // The rows compare against the named constants and would still pass if a constant changed.
    // These two lines fix actual numbers.
    EXPECT_EQ(audio::kFileTypeMP3, 0x4D504733u);
    EXPECT_EQ(audio::kFileType3GP2, 0x33677032u);
    // The lookup is exact: other case, a parameter after the type, a leading blank or a missing
    // subtype give 0. Nothing is trimmed or folded first.
    for (const char* miss : {"Audio/MPEG", "audio/mpeg; charset=x", " audio/mpeg", "audio/", ""})
        EXPECT_EQ(RPLHTTPDataSource::audioFileTypeHintFromMimeType(miss), 0u) << miss;
    // A response without a type gives the same 0 as an unknown one.
    EXPECT_EQ(RPLHTTPDataSource::audioFileTypeHintFromMimeType(std::nullopt), 0u);
}

} // namespace
} // namespace ondabar
