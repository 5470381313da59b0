#pragma once

#include <string>
#include <string_view>

// Status codes as a server writes them.

namespace ondabar::http {

// The usual reason phrase of a status code; "Unknown" for codes this server never sends.
std::string_view reasonPhrase(int status);

// "HTTP/1.1 404 Not Found" (with `reason` in place of the usual phrase when it is given), without
// the line end.
std::string statusLine(int status, std::string_view reason = {});

// 1xx, 204 and 304 answers never carry a body.
bool statusForbidsBody(int status);

} // namespace ondabar::http
