/*
 * Feeds literal text to the request head parser and the percent decoder, with no socket involved,
 * and checks both what they accept and how they treat malformed input.
 */
#include "station/HttpServer.h"

#include <gtest/gtest.h>

namespace ondabar::station {
namespace {

TEST(HttpRequestHead, FieldsQueryAndPathAreDecoded) {
    HttpRequest request;
    ASSERT_TRUE(parseRequestHead("GET /a%20b/%2e%2E?x=1&y=%2F+z&&flag&=v HTTP/1.1\r\n"
                                 "Host: h:1\r\n"
                                 "RANGE:  bytes=0-1 \r\n"
                                 ": no name\r\n"
                                 "no colon\r\n"
                                 "X-Empty:",
                                 request));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/a%20b/%2e%2E?x=1&y=%2F+z&&flag&=v");
    EXPECT_EQ(request.path, "/a b/..") << "decoded, and still only a name to look up";
    // The empty piece between the two ampersands gives no entry, "flag" without an equals sign
    // gets an empty value, and "=v" keeps its empty name.
    const HttpHeaders query = {{"x", "1"}, {"y", "/ z"}, {"flag", ""}, {"", "v"}};
    EXPECT_EQ(request.query, query);
    EXPECT_EQ(*request.header("host"), "h:1");
    EXPECT_EQ(*request.header("range"), "bytes=0-1");
    EXPECT_EQ(*request.header("x-empty"), "");
    // Host, RANGE and X-Empty are kept; the line without a name and the line without a colon are
    // dropped without failing the whole head.
    EXPECT_EQ(request.headers.size(), 3u);
    EXPECT_EQ(request.queryValue("missing"), nullptr);
}

TEST(HttpRequestHead, MalformedRequestLinesAreRefused) {
    // Covers missing parts, an empty target, targets that do not start with a slash, and protocols
    // other than HTTP/1.x.
    for (const char* head : {"", "GET", "GET /x", "GET  HTTP/1.1", "GET x HTTP/1.1", "GET /x FTP/1.0",
                             "GET http://host/x HTTP/1.1", "GET /x HTTP/2"}) {
        HttpRequest request;
        EXPECT_FALSE(parseRequestHead(head, request)) << head;
    }
}

TEST(PercentDecoding, BrokenEscapesStayAsTheyAre) {
    struct Case {
        const char* text;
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
    // Built with an explicit length, because a "\0" literal would convert to an empty string.
    EXPECT_EQ(percentDecode("%00", false), std::string(1, '\0'));
}

} // namespace
} // namespace ondabar::station
