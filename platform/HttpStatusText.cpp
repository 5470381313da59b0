#include "platform/HttpStatusText.h"

#include <array>
#include <utility>

namespace ondabar {

std::string_view httpReasonPhrase(int status) {
    static constexpr std::array<std::pair<int, std::string_view>, 31> kPhrases = {{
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
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    }};
    for (const auto& [code, phrase] : kPhrases)
        if (code == status)
            return phrase;
    return {};
}

std::string describeHttpStatus(int status) {
    std::string text = "HTTP " + std::to_string(status);
    if (const std::string_view phrase = httpReasonPhrase(status); !phrase.empty())
        text.append(" ").append(phrase);
    return text;
}

} // namespace ondabar
