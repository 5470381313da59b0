#include "station/ByteServing.h"

#include "httpserver/ByteRange.h"
#include "platform/audio/ContainerFileTypes.h"

#include <array>
#include <optional>

namespace ondabar::station {

namespace {

// The part of a resource a request asks for, with the headers of its answer but its type;
// unsatisfiable ranges are answered here.
struct ServedRange {
    bool isAnswered = false; // a 416 went out (the result is then in `answeredOk`)
    bool answeredOk = false;
    int status = 200;
    int64_t first = 0;
    int64_t count = 0;
    HttpHeaders headers;
};

ServedRange servedRange(HttpConnection& connection, const HttpRequest& request, int64_t lengthBytes) {
    // A validator the client holds cannot be checked (none is issued), so If-Range means "send
    // it all".
    const std::string* range = request.header("if-range") ? nullptr : request.header("range");
    const http::ByteRangeRequest wanted =
        http::evaluateRange(range ? std::optional<std::string_view>(*range) : std::nullopt, lengthBytes);
    ServedRange served;
    served.headers.emplace_back("Accept-Ranges", "bytes");
    if (wanted.kind == http::ByteRangeRequest::Kind::Unsatisfiable) {
        served.headers.emplace_back("Content-Range", http::unsatisfiedContentRange(lengthBytes));
        served.isAnswered = true;
        served.answeredOk = connection.respond(416, "application/json; charset=utf-8",
                                               R"({"r":1,"err":"range not satisfiable"})", served.headers);
        return served;
    }
    served.count = lengthBytes;
    if (wanted.kind == http::ByteRangeRequest::Kind::Partial) {
        served.status = 206;
        served.first = wanted.first;
        served.count = wanted.lengthBytes();
        served.headers.emplace_back("Content-Range", http::contentRange(wanted, lengthBytes));
    }
    return served;
}

} // namespace

bool serveFile(HttpConnection& connection, const HttpRequest& request, std::string_view contentType,
               UniqueFd file, int64_t lengthBytes) {
    ServedRange served = servedRange(connection, request, lengthBytes);
    if (served.isAnswered) {
        return served.answeredOk;
    }
    served.headers.emplace(served.headers.begin(), "Content-Type", std::string(contentType));
    return connection.respondWithFile(served.status, served.headers, std::move(file), served.first,
                                      served.count);
}

bool serveMemory(HttpConnection& connection, const HttpRequest& request, std::string_view contentType,
                 std::string_view bytes) {
    const ServedRange served = servedRange(connection, request, static_cast<int64_t>(bytes.size()));
    if (served.isAnswered) {
        return served.answeredOk;
    }
    return connection.respond(
        served.status, contentType,
        bytes.substr(static_cast<size_t>(served.first), static_cast<size_t>(served.count)), served.headers);
}

std::string mimeTypeForExtension(std::string_view extension) {
    if (const std::string_view audio = audio::mimeTypeForFileExtension(extension); !audio.empty())
        return std::string(audio);
    struct Row {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr std::array<Row, 4> kImages = {{
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
    }};
    for (const Row& row : kImages) {
        if (row.extension == extension) {
            return std::string(row.mime);
        }
    }
    return {};
}

} // namespace ondabar::station
