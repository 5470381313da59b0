#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The request head of HTTP/1.x as a server reads it: the request line and the header fields.

namespace ondabar::http {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestHead {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the raw request target, e.g. "/a%20b?x=1"
    std::string version; // e.g. "HTTP/1.1"
    std::string path;    // the target's path, percent-decoded
    HttpHeaders query;   // decoded query pairs in order ('+' stands for a blank)
    HttpHeaders headers; // in order; names as sent, values without surrounding blanks

    // The first value of a header (name compared without regard to case) or of a query key; null
    // when absent.
    const std::string* header(std::string_view name) const;
    const std::string* queryValue(std::string_view key) const;
};

// Where the head in `received` ends, just past its blank line (CR LF or a bare LF line ends), or
// npos while it is incomplete.
size_t findRequestHeadEnd(std::string_view received);

// Parses a request head (with or without its closing blank line). Null when the request line is
// not "METHOD /target HTTP/1.x" with an origin-form target. Header lines without a name or a
// colon are skipped.
std::optional<HttpRequestHead> parseRequestHead(std::string_view head);

// Decodes %XX escapes (and '+' as a blank when asked); broken escapes stay as they are.
std::string percentDecode(std::string_view text, bool plusIsBlank);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace ondabar::http
