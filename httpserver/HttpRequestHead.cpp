/*
 * Turns the received bytes of a request into the fields a server works with. findRequestHeadEnd
 * tells when the head is complete; parseRequestHead then takes it line by line, cuts the target at
 * its question mark and decodes both halves through percentDecode. Lookups scan the stored pairs
 * in order, so the first of several equal names wins. Nothing here keeps state between calls, and
 * a parsed head holds copies, so it does not depend on the receive buffer.
 */
#include "httpserver/HttpRequestHead.h"

#include <algorithm>

namespace ondabar::http {

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    // takeLine removes a single CR, so further ones at the end of a value are taken off here.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Splits before decoding, so an escaped '&' or '=' stays part of its key or value. "a=1&&b=c=d&e"
// gives (a, 1), (b, c=d) and (e, empty): empty pieces are skipped, the first '=' divides, and a
// key without one gets an empty value.
HttpHeaders parseQuery(std::string_view query) {
    HttpHeaders pairs;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const size_t eq = pair.find('=');
        std::string key = percentDecode(pair.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

// The next line of `text` without its line end; `text` moves past it.
std::string_view takeLine(std::string_view& text) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without an LF the whole rest is the line and `text` becomes empty, which ends the header
    // loop for a head that has no closing blank line.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// The pointer leads into `pairs` and is valid only while that vector is alive and unchanged.
const std::string* findValue(const HttpHeaders& pairs, std::string_view name, bool ignoreCase) {
    for (const auto& [key, value] : pairs) {
        if (ignoreCase ? equalsIgnoringCase(key, name) : key == name) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace

// Folds only ASCII letters, whatever the locale; strings of different length are never equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

const std::string* HttpRequestHead::header(std::string_view name) const {
    return findValue(headers, name, true);
}

const std::string* HttpRequestHead::queryValue(std::string_view key) const {
    return findValue(query, key, false);
}

size_t findRequestHeadEnd(std::string_view received) {
    // A blank line is an LF that follows an LF, possibly with a CR between them.
    for (size_t lf = received.find('\n'); lf != std::string_view::npos; lf = received.find('\n', lf + 1)) {
        if (lf + 1 < received.size() && received[lf + 1] == '\n') {
            return lf + 2;
        }
        // For "GET / HTTP/1.1" with CR LF ends, the first LF is at 15, CR at 16 and LF at 17, so
        // the head ends at 18.
        if (lf + 2 < received.size() && received[lf + 1] == '\r' && received[lf + 2] == '\n') {
            return lf + 3;
        }
    }
    return std::string_view::npos;
}

std::optional<HttpRequestHead> parseRequestHead(std::string_view head) {
    const std::string_view requestLine = takeLine(head);
    const size_t firstBlank = requestLine.find(' ');
    const size_t lastBlank = requestLine.rfind(' ');
    // Equal positions mean a single blank, so the target or the version is missing.
    if (firstBlank == std::string_view::npos || firstBlank == 0 || lastBlank == firstBlank) {
        return std::nullopt;
    }
    HttpRequestHead request;
    request.method = std::string(requestLine.substr(0, firstBlank));
    request.target = std::string(requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1));
    request.version = std::string(requestLine.substr(lastBlank + 1));
    // The target spans from the first blank to the last, so "GET /a b HTTP/1.1" yields "/a b" and
    // is refused for its inner blank.
    if (!request.version.starts_with("HTTP/1.") || request.target.empty() || request.target.front() != '/' ||
        request.target.find(' ') != std::string::npos) {
        return std::nullopt;
    }
    const size_t question = request.target.find('?');
    // The cut at '?' comes before decoding, so "/a%3Fb?x=1" has the path "/a?b". A '+' in the path
    // stays a plus.
    request.path = percentDecode(std::string_view(request.target).substr(0, question), false);
    if (question != std::string::npos) {
        request.query = parseQuery(std::string_view(request.target).substr(question + 1));
    }
    while (!head.empty()) {
        const std::string_view line = takeLine(head);
        if (line.empty()) {
            break;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        request.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                     std::string(trimBlanks(line.substr(colon + 1))));
    }
    return request;
}

std::string percentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: "%41" becomes 4 * 16 + 1 = 65, 'A', while a
        // trailing "%4" is copied as it is.
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace ondabar::http
