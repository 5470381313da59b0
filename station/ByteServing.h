#pragma once

#include "station/HttpServer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Answers a GET or HEAD for a resource of known length, honouring a single byte range.

namespace ondabar::station {

// Reads up to `capacity` bytes at `offset` into `buffer`; answers the count, or -1 on an error.
using ByteReader = std::function<int64_t(int64_t offset, char* buffer, int64_t capacity)>;

// Writes the whole answer: 200, 206 with Content-Range, or 416 with "Content-Range: bytes */N";
// always Accept-Ranges and Content-Length. Answers false when the peer went away.
bool serveBytes(HttpConnection& connection, const HttpRequest& request, std::string_view contentType,
                int64_t lengthBytes, const ByteReader& reader, const HttpHeaders& extraHeaders = {});

// The MIME type for a file name extension (lower case, without the dot), or empty.
std::string mimeTypeForExtension(std::string_view extension);

} // namespace ondabar::station
