#include "station/ByteServing.h"

#include <array>
#include <charconv>
#include <vector>

namespace ondabar::station {

namespace {

std::optional<int64_t> parseNumber(std::string_view text) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

ByteRangeRequest evaluateRange(const std::string* rangeHeader, int64_t lengthBytes) {
    ByteRangeRequest whole;
    if (!rangeHeader) {
        return whole;
    }
    std::string_view rangeText = trimBlanks(*rangeHeader);
    if (!rangeText.starts_with("bytes=")) {
        return whole;
    }
    rangeText = trimBlanks(rangeText.substr(6));
    if (rangeText.find(',') != std::string_view::npos) {
        return whole;
    }
    const size_t dash = rangeText.find('-');
    if (dash == std::string_view::npos) {
        return whole;
    }
    const std::string_view firstText = trimBlanks(rangeText.substr(0, dash));
    const std::string_view lastText = trimBlanks(rangeText.substr(dash + 1));
    ByteRangeRequest result;
    result.kind = ByteRangeRequest::Kind::Partial;
    if (firstText.empty()) {
        const auto suffix = parseNumber(lastText);
        if (!suffix) {
            return whole;
        }
        if (*suffix == 0 || lengthBytes == 0) {
            result.kind = ByteRangeRequest::Kind::Unsatisfiable;
            return result;
        }
        result.first = *suffix >= lengthBytes ? 0 : lengthBytes - *suffix;
        result.last = lengthBytes - 1;
        return result;
    }
    const auto first = parseNumber(firstText);
    if (!first) {
        return whole;
    }
    int64_t last = lengthBytes - 1;
    if (!lastText.empty()) {
        const auto parsedLast = parseNumber(lastText);
        if (!parsedLast || *parsedLast < *first) {
            return whole;
        }
        last = std::min(*parsedLast, lengthBytes - 1);
    }
    if (*first >= lengthBytes) {
        result.kind = ByteRangeRequest::Kind::Unsatisfiable;
        return result;
    }
    result.first = *first;
    result.last = last;
    return result;
}

bool serveBytes(HttpConnection& connection, const HttpRequest& request, std::string_view contentType,
                int64_t lengthBytes, const ByteReader& reader, const HttpHeaders& extraHeaders) {
    // A validator the client holds cannot be checked (none is issued), so If-Range means "send
    // it all".
    const std::string* range = request.header("if-range") ? nullptr : request.header("range");
    const ByteRangeRequest wanted = evaluateRange(range, lengthBytes);
    HttpHeaders headers = extraHeaders;
    headers.emplace_back("Accept-Ranges", "bytes");
    if (wanted.kind == ByteRangeRequest::Kind::Unsatisfiable) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(lengthBytes));
        return connection.respond(416, "application/json; charset=utf-8",
                                  R"({"r":1,"err":"range not satisfiable"})", headers);
    }
    headers.emplace(headers.begin(), "Content-Type", std::string(contentType));
    int64_t first = 0;
    int64_t last = lengthBytes - 1;
    int status = 200;
    if (wanted.kind == ByteRangeRequest::Kind::Partial) {
        status = 206;
        first = wanted.first;
        last = wanted.last;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                  "/" + std::to_string(lengthBytes));
    }
    const int64_t count = last - first + 1;
    if (!connection.writeHead(status, headers, count)) {
        return false;
    }
    if (connection.isHead()) {
        return true;
    }
    std::vector<char> buffer(64 * 1024);
    int64_t offset = first;
    while (offset <= last) {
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
    for (const Row& row : kTable) {
        if (row.extension == extension) {
            return std::string(row.mime);
        }
    }
    return {};
}

} // namespace ondabar::station
