#include "datasources/playlists/PlaylistLocation.h"

#include "datasources/playlists/Playlist.h"

#include <cstdint>
#include <cstring>
#include <filesystem>

namespace ondabar::playlist {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct UrlParts {
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
};

UrlParts split(std::string_view url) {
    url = url.substr(0, url.find('#'));
    UrlParts parts;
    parts.scheme = schemeOf(url);
    if (!parts.scheme.empty())
        url.remove_prefix(parts.scheme.size() + 1);
    if (url.starts_with("//")) {
        const size_t end = url.find_first_of("/?", 2);
        parts.authority =
            std::string(url.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    }
    if (const size_t question = url.find('?'); question != std::string_view::npos) {
        parts.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    parts.path = std::string(url);
    return parts;
}

std::string recompose(const UrlParts& parts) {
    std::string out;
    if (!parts.scheme.empty())
        out += parts.scheme + ":";
    if (parts.authority)
        out += "//" + *parts.authority;
    out += parts.path;
    if (parts.query)
        out += "?" + *parts.query;
    return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const size_t slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            const std::string_view segment = input.substr(0, next);
            output += segment;
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

bool isWebUrl(const UrlParts& parts) {
    return (parts.scheme == "http" || parts.scheme == "https") && parts.authority &&
           !parts.authority->empty();
}

bool hasControlCharacter(std::string_view text) {
    for (const char c : text)
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool isDrivePath(std::string_view text) {
    return text.size() >= 3 && isAlpha(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

Resolved refused(std::string reason) {
    return Resolved{std::nullopt, std::move(reason)};
}

Resolved webTarget(const std::string& url) {
    const UrlParts parts = split(url);
    if (!isWebUrl(parts))
        return refused("not an http or https URL with a host");
    return Resolved{Target{Target::Kind::Http, recompose(parts)}, {}};
}

} // namespace

std::string schemeOf(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon < 2 || !isAlpha(url[0]))
        return {};
    std::string scheme;
    for (const char c : url.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return {};
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return scheme;
}

std::string resolveReference(std::string_view base, std::string_view reference) {
    const UrlParts b = split(base);
    const UrlParts r = split(reference);
    UrlParts t;
    if (!r.scheme.empty()) {
        t = r;
        t.path = removeDotSegments(r.path);
        return recompose(t);
    }
    t.scheme = b.scheme;
    if (r.authority) {
        t.authority = r.authority;
        t.path = removeDotSegments(r.path);
        t.query = r.query;
        return recompose(t);
    }
    t.authority = b.authority;
    if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
    } else if (r.path[0] == '/') {
        t.path = removeDotSegments(r.path);
        t.query = r.query;
    } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
        } else {
            const size_t slash = b.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
        }
        t.path = removeDotSegments(merged);
        t.query = r.query;
    }
    return recompose(t);
}

std::string escapeForUrl(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte <= 0x20 || byte >= 0x7F || std::strchr("<>\"^`{|}\\", c)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::string> pathFromFileUrl(std::string_view url) {
    if (schemeOf(url) != "file")
        return std::nullopt;
    UrlParts parts = split(url);
    if (parts.authority && !parts.authority->empty() && !equalsIgnoringCase(*parts.authority, "localhost"))
        return std::nullopt;
    const std::string path = percentDecoded(parts.path);
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(path).lexically_normal().string();
}

std::optional<Target> targetForUrl(std::string_view url) {
    const std::string scheme = schemeOf(url);
    if (scheme == "file") {
        if (auto path = pathFromFileUrl(url))
            return Target{Target::Kind::File, std::move(*path)};
        return std::nullopt;
    }
    if (scheme == "http" || scheme == "https")
        return webTarget(std::string(url)).target;
    return std::nullopt;
}

Resolved resolveEntry(const Origin& origin, std::string_view location, bool isUriReference) {
    if (location.empty())
        return refused("empty location");
    if (hasControlCharacter(location))
        return refused("the location holds control characters");
    if (isDrivePath(location))
        return refused("a Windows path");
    const std::string scheme = schemeOf(location);
    if (scheme == "http" || scheme == "https")
        return webTarget(escapeForUrl(location));
    if (scheme == "file") {
        if (!origin.isLocal)
            return refused("a playlist from the network may not name local files");
        if (auto path = pathFromFileUrl(location))
            return Resolved{Target{Target::Kind::File, std::move(*path)}, {}};
        return refused("not a file URL of this computer");
    }
    if (!scheme.empty())
        return refused("the scheme \"" + scheme + "\" is not allowed");

    // A reference relative to the playlist.
    if (!origin.isLocal)
        return webTarget(resolveReference(origin.url, escapeForUrl(location)));
    std::filesystem::path path(isUriReference
                                   ? percentDecoded(location.substr(0, location.find_first_of("?#")))
                                   : std::string(location));
    if (path.empty())
        return refused("empty location");
    if (path.is_relative())
        path = std::filesystem::path(origin.path).parent_path() / path;
    return Resolved{Target{Target::Kind::File, path.lexically_normal().string()}, {}};
}

} // namespace ondabar::playlist
