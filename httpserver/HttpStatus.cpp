#include "httpserver/HttpStatus.h"

#include "platform/HttpStatusText.h"

namespace ondabar::http {

std::string_view reasonPhrase(int status) {
    const std::string_view phrase = httpReasonPhrase(status);
    return phrase.empty() ? std::string_view("Unknown") : phrase;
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
