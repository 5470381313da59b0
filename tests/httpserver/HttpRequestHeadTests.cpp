#include "httpserver/ByteRange.h"
#include "httpserver/HttpRequestHead.h"
#include "httpserver/HttpStatus.h"

#include <gtest/gtest.h>

namespace ondabar::http {
namespace {

TEST(HttpRequestHead, FieldsQueryAndPathAreDecoded) {
    // The text stops right after "X-Empty:", so the last header has to count without a line break
    // or blank line behind it.
    const auto request = parseRequestHead("GET /a%20b/%2e%2E?x=1&y=%2F+z&&flag&=v HTTP/1.1\r\n"
                                          "Host: h:1\r\n"
                                          "RANGE:  bytes=0-1 \r\n"
                                          ": no name\r\n"
                                          "no colon\r\n"
                                          "X-Empty:");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->target, "/a%20b/%2e%2E?x=1&y=%2F+z&&flag&=v");
    EXPECT_EQ(request->version, "HTTP/1.1");
    // Hex digits work in either case (%2e and %2E), and the resulting ".." is not resolved against
    // "/a b".
    EXPECT_EQ(request->path, "/a b/..") << "decoded, and still only a name to look up";
    // The query is split before it is decoded. "&&" adds no entry, "flag" gets an empty value,
    // "=v" keeps its empty name, and "%2F+z" becomes "/ z".
    const HttpHeaders query = {{"x", "1"}, {"y", "/ z"}, {"flag", ""}, {"", "v"}};
    EXPECT_EQ(request->query, query);
    EXPECT_EQ(*request->header("host"), "h:1");
    EXPECT_EQ(*request->header("Range"), "bytes=0-1");
    EXPECT_EQ(request->headers[1].first, "RANGE") << "names are kept as sent";
    EXPECT_EQ(*request->header("x-empty"), "");
    // Five lines follow the request line. The one without a name and the one without a colon are
    // dropped, and the request still parses.
    EXPECT_EQ(request->headers.size(), 3u);
    // Null means absent, unlike "flag", which is present with an empty value.
    EXPECT_EQ(request->queryValue("missing"), nullptr);
}

TEST(HttpRequestHead, LineEndsAndTheEndOfTheHead) {
    const auto lfOnly = parseRequestHead("GET /c HTTP/1.0\nHost: x\n\nignored: body");
    ASSERT_TRUE(lfOnly);
    EXPECT_EQ(*lfOnly->header("host"), "x");
    EXPECT_EQ(lfOnly->header("ignored"), nullptr) << "the head ends at its blank line";

    struct Case {
        const char* received;
        // Offset just past the blank line, where a body would start, or npos while the head is
        // incomplete. "GET / HTTP/1.1" has 14 characters, so two CRLFs give 18, two LFs 16 and the
        // mixed pair 17.
        size_t end;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\n\n", 16},
        {"GET / HTTP/1.1\r\nA: b\r\n", std::string::npos},
        {"GET / HTTP/1.1\r\n\rX\n", std::string::npos},
        {"GET / HTTP/1.1\n\r\nbody", 17},
        {"", std::string::npos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findRequestHeadEnd(c.received), c.end) << c.received;
    }
}

TEST(HttpRequestHead, MalformedRequestLinesAreRefused) {
    // Among these are an empty target (two spaces), an empty method (leading space), a space
    // inside the target, a full URL as target, and a version without its minor number.
    for (const char* head : {"", "GET", "GET /x", "GET  HTTP/1.1", "GET x HTTP/1.1", "GET /x FTP/1.0",
                             "GET http://host/x HTTP/1.1", "GET /x HTTP/2", " /x HTTP/1.1",
                             "GET /a b HTTP/1.1", "NONSENSE\r\n"}) {
        EXPECT_FALSE(parseRequestHead(head)) << head;
    }
}

TEST(PercentDecoding, BrokenEscapesStayAsTheyAre) {
    struct Case {
        const char* text;
        // Turns "+" into a blank. A plus that comes from %2B stays a plus, so decoded output is
        // not decoded again.
        bool plusIsBlank;
        const char* expected;
    };
    const Case cases[] = {
        {"%41%62", false, "Ab"}, {"100%", false, "100%"},
        {"%4", false, "%4"},     {"%zz", false, "%zz"},
        {"a+b", true, "a b"},    {"a+b", false, "a+b"},
        {"%2B", true, "+"},      {"%E2%82%AC", false, "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecode(c.text, c.plusIsBlank), c.expected) << c.text;
    }
    // Kept out of the table because a const char* expectation would end at the NUL and compare as
    // empty.
    EXPECT_EQ(percentDecode("%00", false), std::string(1, '\0'));
}

TEST(ByteRanges, EvaluatedAgainstTheLength) {
    using Kind = ByteRangeRequest::Kind;
    struct Case {
        std::optional<std::string_view> header;
        int64_t length;
        Kind kind;
        int64_t first;
        int64_t last;
    };
    const Case cases[] = {
        {std::nullopt, 1000, Kind::Whole, 0, 999},
        {"bytes=0-9", 1000, Kind::Partial, 0, 9},
        {" bytes= 10 - ", 1000, Kind::Partial, 10, 999},
        {"bytes=-100", 1000, Kind::Partial, 900, 999},
        {"bytes=-5000", 1000, Kind::Partial, 0, 999},
        {"bytes=990-5000", 1000, Kind::Partial, 990, 999},
        {"bytes=999-", 1000, Kind::Partial, 999, 999},
        {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, -1},
        {"bytes=5000-6000", 1000, Kind::Unsatisfiable, 0, -1},
        {"bytes=-0", 1000, Kind::Unsatisfiable, 0, -1},
        {"bytes=-1", 0, Kind::Unsatisfiable, 0, -1},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, -1},
        {"bytes=9-3", 1000, Kind::Whole, 0, 999},
        {"items=0-3", 1000, Kind::Whole, 0, 999},
        {"bytes=0-1,5-6", 1000, Kind::Whole, 0, 999},
        {"bytes=abc", 1000, Kind::Whole, 0, 999},
        {"bytes=x-", 1000, Kind::Whole, 0, 999},
        {"bytes=-", 1000, Kind::Whole, 0, 999},
        {"bytes=+5-", 1000, Kind::Whole, 0, 999},
        // Numbers past what 64 bits hold are past the end too.
        {"bytes=1234567890123456789-", 1000, Kind::Unsatisfiable, 0, -1},
        {"bytes=9223372036854775807-", 1000, Kind::Unsatisfiable, 0, -1},
        {"bytes=9223372036854775808-", 1000, Kind::Unsatisfiable, 0, -1},
        {"bytes=99999999999999999999999999-5", 1000, Kind::Whole, 0, 999},
        {"bytes=99999999999999999999999999-99999999999999999999999999", 1000, Kind::Unsatisfiable, 0, -1},
        {"bytes=5-99999999999999999999999999", 1000, Kind::Partial, 5, 999},
        {"bytes=-99999999999999999999999999", 1000, Kind::Partial, 0, 999},
        {"bytes=00000000000000000000000000012-13", 1000, Kind::Partial, 12, 13},
    };
    for (const Case& c : cases) {
        const ByteRangeRequest range = evaluateRange(c.header, c.length);
        const std::string name(c.header.value_or("(none)"));
        EXPECT_EQ(range.kind, c.kind) << name;
        EXPECT_EQ(range.first, c.first) << name;
        EXPECT_EQ(range.last, c.last) << name;
    }
    EXPECT_EQ(contentRange(evaluateRange("bytes=10-19", 1000), 1000), "bytes 10-19/1000");
    EXPECT_EQ(unsatisfiedContentRange(1000), "bytes */1000");
}

TEST(HttpStatus, LinesAndBodies) {
    EXPECT_EQ(statusLine(206), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(statusLine(416), "HTTP/1.1 416 Range Not Satisfiable");
    // A given reason replaces the standard one. A code without a known reason, such as 299, still
    // makes a full line.
    EXPECT_EQ(statusLine(200, "Fine"), "HTTP/1.1 200 Fine");
    EXPECT_EQ(statusLine(299), "HTTP/1.1 299 Unknown");
    // HTTP ends these responses at their headers, so body bytes would be read as the start of the
    // next response on a kept connection.
    for (const int status : {100, 101, 204, 304}) {
        EXPECT_TRUE(statusForbidsBody(status)) << status;
    }
    for (const int status : {200, 206, 302, 404, 416}) {
        EXPECT_FALSE(statusForbidsBody(status)) << status;
    }
}

} // namespace
} // namespace ondabar::http
