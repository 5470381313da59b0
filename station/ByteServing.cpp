/*
 * Turns a resource of known length, read through a callback, into an HTTP answer, and maps file
 * extensions to MIME types. serveBytes settles the range first, since status, headers and promised
 * length all depend on it, then sends the head and copies the body in chunks of at most 64 KiB.
 * Once the head is out the status cannot change, so a later failure is reported only by answering
 * false.
 */
#include "station/ByteServing.h"

#include "httpserver/ByteRange.h"

#include <array>
#include <optional>
#include <vector>

namespace ondabar::station {

bool serveBytes(HttpConnection& connection, const HttpRequest& request, std::string_view contentType,
                int64_t lengthBytes, const ByteReader& reader, const HttpHeaders& extraHeaders) {
    // A validator the client holds cannot be checked (none is issued), so If-Range means "send
    // it all".
    const std::string* range = request.header("if-range") ? nullptr : request.header("range");
    const http::ByteRangeRequest wanted =
        http::evaluateRange(range ? std::optional<std::string_view>(*range) : std::nullopt, lengthBytes);
    HttpHeaders headers = extraHeaders;
    headers.emplace_back("Accept-Ranges", "bytes");
    // Handled before Content-Type is added below: this answer carries a JSON body and passes its
    // own type to respond.
    if (wanted.kind == http::ByteRangeRequest::Kind::Unsatisfiable) {
        headers.emplace_back("Content-Range", http::unsatisfiedContentRange(lengthBytes));
        return connection.respond(416, "application/json; charset=utf-8",
                                  R"({"r":1,"err":"range not satisfiable"})", headers);
    }
    headers.emplace(headers.begin(), "Content-Type", std::string(contentType));
    int64_t first = 0;
    // Both ends are inclusive, hence the + 1 in count: bytes 0 to 99 make 100. An empty resource
    // gives last = -1 and count = 0, so the copy loop does not run.
    int64_t last = lengthBytes - 1;
    int status = 200;
    if (wanted.kind == http::ByteRangeRequest::Kind::Partial) {
        status = 206;
        first = wanted.first;
        last = wanted.last;
        headers.emplace_back("Content-Range", http::contentRange(wanted, lengthBytes));
    }
    const int64_t count = last - first + 1;
    if (!connection.writeHead(status, headers, count)) {
        return false;
    }
    // A HEAD request gets the same status, headers and length as a GET, but the reader is not
    // called.
    if (connection.isHead()) {
        return true;
    }
    std::vector<char> buffer(64 * 1024);
    int64_t offset = first;
    while (offset <= last) {
        // The last chunk is cut to what remains. The reader may answer fewer bytes than asked for,
        // and the loop goes on from there, but it must not answer more than want, because got is
        // used as the length of the data in buffer.
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), last - offset + 1);
        const int64_t got = reader(offset, buffer.data(), want);
        if (got <= 0) {
            // The file shrank or failed under us: the promised length cannot be kept, so the
            // connection is closed early and the client sees a short body.
            return false;
        }
        if (!connection.write(std::string_view(buffer.data(), static_cast<size_t>(got)))) {
            return false;
        }
        offset += got;
    }
    return true;
}

std::string mimeTypeForExtension(std::string_view extension) {
    struct Row {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr std::array<Row, 19> kTable = {{
        {"mp3", "audio/mpeg"},  {"m4a", "audio/x-m4a"}, {"mp4", "audio/mp4"},   {"aac", "audio/aac"},
        {"wav", "audio/wav"},   {"aif", "audio/aiff"},  {"aiff", "audio/aiff"}, {"aifc", "audio/aifc"},
        {"caf", "audio/x-caf"}, {"ac3", "audio/ac3"},   {"3gp", "audio/3gpp"},  {"flac", "audio/flac"},
        {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},   {"opus", "audio/opus"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "image/png"},   {"gif", "image/gif"},
    }};
    // The comparison is exact, so "MP3" finds nothing and yields the empty string.
    for (const Row& row : kTable) {
        if (row.extension == extension) {
            return std::string(row.mime);
        }
    }
    return {};
}

} // namespace ondabar::station
