#pragma once

#include "platform/UniqueFd.h"
#include "station/HttpServer.h"

#include <cstdint>
#include <string>
#include <string_view>

// Answers a GET or HEAD for a resource of known length, honouring a single byte range: 200, 206
// with Content-Range, or 416 with "Content-Range: bytes */N"; always Accept-Ranges and
// Content-Length. The answer is handed to the server's loop, which sends it without a thread.

namespace ondabar::station {

// The resource is `lengthBytes` of the open file `file` (from its start).
bool serveFile(HttpConnection& connection, const HttpRequest& request, std::string_view contentType,
               UniqueFd file, int64_t lengthBytes);
// The resource is `bytes`.
bool serveMemory(HttpConnection& connection, const HttpRequest& request, std::string_view contentType,
                 std::string_view bytes);

// The MIME type for a file name extension (lower case, without the dot), or empty.
std::string mimeTypeForExtension(std::string_view extension);

} // namespace ondabar::station
