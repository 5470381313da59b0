/*
 * Supplies the status line of an answer and tells which statuses go without a body, all from the
 * code alone and without shared state.
 */
#include "httpserver/HttpStatus.h"

#include <array>
#include <utility>

namespace ondabar::http {

std::string_view reasonPhrase(int status) {
    // The array size must match the number of rows: a larger one would leave empty entries with
    // code 0. The phrases are literals, so the returned views never dangle.
    static constexpr std::array<std::pair<int, std::string_view>, 24> kPhrases = {{
        {200, "OK"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    }};
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) {
            return phrase;
        }
    }
    return "Unknown";
}

std::string statusLine(int status, std::string_view reason) {
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    // An empty reason counts as not given, so it cannot be used to send a line without a phrase.
    line += reason.empty() ? reasonPhrase(status) : reason;
    return line;
}

bool statusForbidsBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

} // namespace ondabar::http
